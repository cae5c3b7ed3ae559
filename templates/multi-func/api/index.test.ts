import { SELF } from "cloudflare:test";
import { describe, expect, it } from "vitest";

describe("API worker", () => {
  it("greets with the shared helper", async () => {
    const response = await SELF.fetch("http://localhost/");
    expect(response.status).toBe(200);
    expect(await response.text()).toContain("Welcome to the world of multi-function serverless apps");
  });

  it("serves data with a timestamp", async () => {
    const response = await SELF.fetch("http://localhost/api/data");
    expect(response.status).toBe(200);
    const body = (await response.json()) as { message: string; timestamp: string };
    expect(body.message).toBe("This data comes from the main API");
    expect(Number.isNaN(Date.parse(body.timestamp))).toBe(false);
  });

  it("hands /auth/* to the auth-hook service", async () => {
    const response = await SELF.fetch("http://localhost/auth/login", {
      method: "POST",
      body: JSON.stringify({ email: "ada@example.com" }),
    });
    expect(response.status).toBe(200);
    expect(await response.json()).toEqual({ status: "success", user: { id: 1, email: "ada@example.com" } });
  });
});
