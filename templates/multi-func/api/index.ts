import { Hono } from "hono";
import { sdk } from "@oakhollow/sdk";
import { getGreeting } from "../shared/utils";

// The bindings declared in oakhollow.toml, and the auth-hook service.
type Bindings = {
  AUTH_HOOK: Fetcher;
{{if .IsD1}}  DB: D1Database;
  CACHE: KVNamespace;
  QUEUE: Queue;
{{end}}{{if .IsNeon}}  PG: Hyperdrive;
{{end}}};

const app = new Hono<{ Bindings: Bindings }>();

// Hand the Worker environment to the platform SDK before any route runs.
app.use("*", async (c, next) => {
  sdk.init(c.env);
  await next();
});

app.get("/", (c) => c.text(getGreeting("Oakhollow Multi-Function User")));

app.get("/api/data", (c) =>
  c.json({ message: "This data comes from the main API", timestamp: new Date().toISOString() }),
);

export default app;
