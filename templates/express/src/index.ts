import express from "express";
import { httpServerHandler } from "cloudflare:node";
import { sdk } from "@oakhollow/sdk";

const app = express();
app.use(express.json());

// Hand the Worker environment to the platform SDK when the request carries it.
app.use((req, _res, next) => {
  const env = (req as any).env;
  if (env) {
    sdk.init(env);
  }
  next();
});

app.get("/", (_req, res) => {
  res.send("Hello from Express on Oakhollow!");
});

app.get("/users/:id", (req, res) => {
  res.json({ id: req.params.id, name: `User ${req.params.id}` });
});

app.listen(8080);

export default httpServerHandler({ port: 8080 });
