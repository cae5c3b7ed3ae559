import { defineWorkersConfig } from "@cloudflare/vitest-pool-workers/config";

// Tests run the worker from its sources, with the bindings of the
// generated wrangler.toml (`oakhollow test` writes it).
export default defineWorkersConfig({
  test: {
    poolOptions: {
      workers: { wrangler: { configPath: "./wrangler.toml" } },
    },
    coverage: { provider: "istanbul" },
  },
});
