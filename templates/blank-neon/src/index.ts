import { sdk } from "@oakhollow/sdk";

export default {
  async fetch(request: Request, env: Record<string, unknown>, ctx: ExecutionContext): Promise<Response> {
    sdk.init(env);
    return new Response("Hello from a blank Neon worker!");
  },
};
