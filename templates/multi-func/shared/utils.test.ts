import { describe, expect, it } from "vitest";
import { formatUser, getGreeting } from "./utils";

describe("shared utils", () => {
  it("greets by name", () => {
    expect(getGreeting("Ada")).toBe("Hello, Ada! Welcome to the world of multi-function serverless apps.");
  });

  it("adds the full name", () => {
    expect(formatUser({ firstName: "Ada", lastName: "Lovelace" }).fullName).toBe("Ada Lovelace");
  });
});
