// Database access shared by every service.
// Import via: import { getDb } from "@shared/db"
// Use @shared/* for code shared across services (tree-shaken per deploy)

/** Returns the D1 database bound as DB. */
export function getDb<T = unknown>(env: { DB: T }): T {
  return env.DB;
}
