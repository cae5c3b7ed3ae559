import { Hono } from "hono";
import { sdk } from "@oakhollow/sdk";
import { getGreeting } from "../shared/utils";

const app = new Hono<{ Bindings: import("../shared/types").Env }>();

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
