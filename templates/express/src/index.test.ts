import { SELF } from "cloudflare:test";
import { describe, expect, it } from "vitest";

describe("Express Worker", () => {
  it("serves the greeting", async () => {
    const response = await SELF.fetch("http://localhost/");
    expect(response.status).toBe(200);
    expect(await response.text()).toContain("Express");
  });
});
