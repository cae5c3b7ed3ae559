import { defineWorkersConfig } from "@cloudflare/vitest-pool-workers/config";

// Tests run the worker from its sources, with the bindings of the
// generated wrangler.toml (`oakhollow test` writes it). Express is
// CommonJS: the dependency optimizer turns it into a module the Workers
// runtime loads.
export default defineWorkersConfig({
  test: {
    deps: { optimizer: { ssr: { enabled: true, include: ["express"] } } },
    poolOptions: {
      workers: { wrangler: { configPath: "./wrangler.toml" } },
    },
    coverage: { provider: "istanbul" },
  },
});
