import { sdk } from "@oakhollow/sdk";

export default {
  async scheduled(event: ScheduledController, env: Record<string, unknown>, ctx: ExecutionContext): Promise<void> {
    sdk.init(env);
    console.log("Running cron task...");
    await sdk.db.query("INSERT INTO logs (message) VALUES ('Cron job ran at ' || NOW())");
  },
};
