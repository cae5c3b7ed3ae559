import { Hono } from "hono";
import { sdk } from "@oakhollow/sdk";

// The bindings declared in oakhollow.toml.
type Bindings = { PG: Hyperdrive; CACHE: KVNamespace; QUEUE: Queue };

const app = new Hono<{ Bindings: Bindings }>();

// Hand the Worker environment to the platform SDK before any route runs.
app.use("*", async (c, next) => {
  sdk.init(c.env);
  await next();
});

app.get("/", (c) => c.text("Welcome to your Oakhollow API with Neon PostgreSQL!"));

app.get("/users", async (c) => {
  try {
    const { results } = await sdk.db.query("SELECT * FROM users");
    return c.json(results);
  } catch (err) {
    return c.json({ error: (err as Error).message }, 500);
  }
});

export default app;
