import { SELF } from "cloudflare:test";
import { describe, expect, it } from "vitest";

describe("Worker", () => {
  it("serves the welcome text", async () => {
    const response = await SELF.fetch("http://localhost/");
    expect(response.status).toBe(200);
    expect(await response.text()).toContain("Welcome");
  });

  it("returns a user by id", async () => {
    const response = await SELF.fetch("http://localhost/users/42");
    expect(response.status).toBe(200);
    const user = (await response.json()) as { id: string; name: string; role: string };
    expect(user.id).toBe("42");
    expect(user.name).toContain("42");
  });
});
