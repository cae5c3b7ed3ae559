// Request tracing across services.
// Import via: import { getTraceId, propagateTraceId } from "@shared/tracing"

export const TRACE_HEADER = "X-Trace-ID";

/** The trace id of the incoming request, or a fresh one when it has none. */
export function getTraceId(request: Request): string {
  return request.headers.get(TRACE_HEADER) ?? crypto.randomUUID();
}

/** A copy of the fetch options whose headers carry the request's trace id. */
export function propagateTraceId(request: Request, init: RequestInit = {}): RequestInit {
  const headers = new Headers(init.headers);
  headers.set(TRACE_HEADER, getTraceId(request));
  return { ...init, headers };
}
