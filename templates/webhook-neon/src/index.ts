import { Hono } from "hono";
import { sdk } from "@oakhollow/sdk";

// The bindings declared in oakhollow.toml.
type Bindings = { PG: Hyperdrive };

const app = new Hono<{ Bindings: Bindings }>();

// Hand the Worker environment to the platform SDK before any route runs.
app.use("*", async (c, next) => {
  sdk.init(c.env);
  await next();
});

app.post("/webhook", async (c) => {
  const payload = await c.req.json();
  await sdk.db.query("INSERT INTO webhooks (payload, received_at) VALUES ($1, NOW())", [JSON.stringify(payload)]);
  return c.json({ status: "received" });
});

export default app;
