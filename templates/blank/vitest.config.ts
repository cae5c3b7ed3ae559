import { defineWorkersConfig } from "@cloudflare/vitest-pool-workers/config";

// Tests run inside the Workers runtime with the bindings of the generated
// wrangler.toml (oakhollow test writes it from oakhollow.toml), against the
// bundle that deploy ships. Coverage is instrumented (istanbul: the Workers
// runtime offers no V8 coverage) and reported on the sources the bundle's
// source map leads back to, untested sources included.
export default defineWorkersConfig({
  test: {
    poolOptions: {
      workers: {
        wrangler: { configPath: "./wrangler.toml" },
      },
    },
    coverage: {
      provider: "istanbul",
      include: ["dist/**", "src/**", "shared/**", "api/**", "functions/**", "services/**"],
      exclude: ["**/*.test.ts"],
    },
  },
});
