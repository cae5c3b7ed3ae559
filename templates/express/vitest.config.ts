import { defineWorkersConfig } from "@cloudflare/vitest-pool-workers/config";

// Tests run the bundle that deploy ships; coverage is reported on the
// sources its source map leads back to, untested sources included.
export default defineWorkersConfig({
  test: {
    poolOptions: {
      workers: { wrangler: { configPath: "./wrangler.toml" } },
    },
    coverage: {
      provider: "istanbul",
      include: ["dist/**", "src/**", "shared/**"],
      exclude: ["**/*.test.ts"],
    },
  },
});
