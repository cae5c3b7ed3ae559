import { Hono } from "hono";
import { sdk } from "@oakhollow/sdk";

const app = new Hono<{ Bindings: import("../shared/types").Env }>();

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
