import { Hono } from "hono";
import { sdk } from "@oakhollow/sdk";

// The bindings declared in oakhollow.toml.
type Bindings = {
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

// "/login" on its own port; "/auth/login" when the main worker hands it a
// request of its "/auth/*" route (the path is passed on as it came).
app.on("POST", ["/login", "/auth/login"], async (c) => {
  const body = await c.req.json<{ email?: string }>();
  return c.json({ status: "success", user: { id: 1, email: body.email } });
});

export default app;
