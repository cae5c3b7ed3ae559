// Import via: import { getTraceId, propagateTraceId } from "@shared/tracing"

export const TRACE_HEADER = "X-Trace-ID";

export function getTraceId(request: Request): string {
  return request.headers.get(TRACE_HEADER) ?? crypto.randomUUID();
}

export function propagateTraceId(request: Request, init: RequestInit = {}): RequestInit {
  const headers = new Headers(init.headers);
  headers.set(TRACE_HEADER, getTraceId(request));
  return { ...init, headers };
}
