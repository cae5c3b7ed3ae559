import { Hono } from "hono";
import { sdk } from "@oakhollow/sdk";

// The bindings declared in oakhollow.toml.
type Bindings = { DB: D1Database; CACHE: KVNamespace; QUEUE: Queue };

const app = new Hono<{ Bindings: Bindings }>();

// Hand the Worker environment to the platform SDK before any route runs.
app.use("*", async (c, next) => {
  sdk.init(c.env);
  await next();
});

app.get("/", (c) => c.text("Welcome to the Oakhollow API!"));

app.get("/users/:id", (c) => {
  const id = c.req.param("id");
  return c.json({ id, name: `User ${id}`, role: "developer" });
});

export default app;
