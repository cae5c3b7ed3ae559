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
  res.send("Welcome to your Oakhollow Express API with Neon PostgreSQL!");
});

app.get("/api/status", (_req, res) => {
  res.json({ status: "online", database: "Neon PostgreSQL", framework: "Express.js" });
});

app.listen(8080);

export default httpServerHandler({ port: 8080 });
