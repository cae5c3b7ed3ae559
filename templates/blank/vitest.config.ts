import { defineWorkersConfig } from "@cloudflare/vitest-pool-workers/config";

// Tests run inside the Workers runtime with the bindings of the generated
// wrangler.toml. `oakhollow test` writes it from oakhollow.toml, runs the
// worker from its sources (the modules the tests import) and adds the
// project's other workers to the pool. Coverage is instrumented (istanbul:
// the Workers runtime offers no V8 coverage).
export default defineWorkersConfig({
  test: {
    poolOptions: {
      workers: {
        wrangler: { configPath: "./wrangler.toml" },
      },
    },
    coverage: { provider: "istanbul" },
  },
});
