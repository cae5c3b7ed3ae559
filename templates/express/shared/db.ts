// Import via: import { getDb } from "@shared/db"

/** Returns the D1 database bound as DB. */
export function getDb<T = unknown>(env: { DB: T }): T {
  return env.DB;
}
