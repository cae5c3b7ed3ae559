// The dev runtime: every worker of a project in one workerd (driven through
// miniflare, both resolved from the project's own wrangler), each served on
// its own port by a small HTTP server that forwards to it.
//
// Run as `node dev-driver.mjs <session.json>` by `oakhollow dev`. The
// session file names the project root, the state folder and, per worker,
// its name, generated wrangler configuration, port and local-secrets files.
// Status goes to standard output as lines that start with STATUS_MARK and
// carry one JSON object; everything else there is for the user, each worker's
// lines tagged with its name. The driver ends (and takes workerd with it) on
// SIGINT, SIGTERM, SIGHUP, when its parent goes away or when its output is
// closed.

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import module, { createRequire, SourceMap } from "node:module";
import path from "node:path";
import util from "node:util";

const STATUS_MARK = "\u001eoakhollow ";
// Edits that arrive this close together are taken as one.
const SETTLE_MS = 80;
// Files and folders in watched trees that never feed a bundle.
const IGNORED = /(^|[\\/])(node_modules|\.git|\.wrangler|\.oakhollow|dist)([\\/]|$)/;

const session = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const root = session.root;

let stopping = false;
let mf;

function status(event, fields = {}) {
  writeOut(STATUS_MARK + JSON.stringify({ event, ...fields }) + "\n");
}

// The parent reads standard output; once it cannot (it ended, the pipe
// closed) nobody would see this session, so it ends.
function writeOut(text) {
  try {
    fs.writeSync(1, text);
  } catch (error) {
    if (error.code === "EAGAIN") return;
    shutdown(0);
  }
}

function say(worker, text) {
  const lines = String(text).replace(/\s+$/, "").split("\n");
  writeOut(lines.map((line) => `[${worker}] ${line}`).join("\n") + "\n");
}

async function shutdown(code) {
  if (stopping) return;
  stopping = true;
  const hard = setTimeout(() => process.exit(code), 3000);
  hard.unref();
  try {
    await mf?.dispose();
  } catch {}
  process.exit(code);
}

for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(signal, () => shutdown(0));
process.stdout.on("error", () => shutdown(0));
// A parent that ended leaves this process to init (or a subreaper).
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) shutdown(0);
}, 500).unref();
for (const event of ["uncaughtException", "unhandledRejection"]) {
  process.on(event, (error) => {
    status("fatal", { error: String(error?.stack ?? error) });
    shutdown(1);
  });
}

// wrangler is one large file: keeping V8's compiled code between sessions
// (in the OS temporary folder) takes a good part of its load time off.
module.enableCompileCache?.();

// wrangler's own notes on reading a configuration ("Using secrets defined
// in .dev.vars") would repeat on every reload; its warnings still show.
process.env.WRANGLER_LOG ??= "warn";

// wrangler and the miniflare it was released with, from the project.
const projectRequire = createRequire(path.join(root, "package.json"));
const wrangler = projectRequire("wrangler");
const wranglerRequire = createRequire(projectRequire.resolve("wrangler"));
const miniflare = wranglerRequire("miniflare");
status("versions", {
  wrangler: projectRequire("wrangler/package.json").version,
  miniflare: wranglerRequire("miniflare/package.json").version,
});

// The esbuild that `npx esbuild` would run in the project, started directly
// (npx costs a Node start of its own per bundle).
function localEsbuild() {
  try {
    const dir = path.dirname(projectRequire.resolve("esbuild/package.json"));
    const bin = path.join(dir, "bin", "esbuild");
    if (!fs.existsSync(bin)) return null;
    const head = fs.readFileSync(bin).subarray(0, 2).toString();
    return head === "#!" ? [process.execPath, bin] : [bin];
  } catch {
    return null;
  }
}
const esbuild = localEsbuild();

// The worker's build as the session gives it: an argument vector, run
// without a shell. The generated bundle command ("npx esbuild ...") runs
// the project's own esbuild directly, with a source map beside the bundle
// so stacks point at the user's files, and writes esbuild's list of the
// files it read, so every file a bundle takes in is watched, wherever it
// lies.
function buildArgv(argv, metafile) {
  if (!Array.isArray(argv) || argv.length === 0) return null;
  if (argv[0] !== "npx" || argv[1] !== "esbuild") return argv.map(String);
  const runner = esbuild ?? ["npx", "esbuild"];
  return [...runner, ...argv.slice(2).map(String), "--sourcemap", `--metafile=${metafile}`];
}

const metaDir = path.join(root, ".wrangler", "tmp");
fs.mkdirSync(metaDir, { recursive: true });

const workers = session.workers.map((w) => {
  const config = wrangler.unstable_readConfig({ config: w.config });
  const metafile = path.join(metaDir, `oakhollow-dev-${w.name}.meta.json`);
  return {
    ...w,
    deployName: config.name ?? w.name,
    crons: config.triggers?.crons ?? [],
    metafile,
    build: buildArgv(w.build, metafile),
    watch: (config.build?.watch_dir ? [].concat(config.build.watch_dir) : []).map((d) => path.resolve(root, d)),
    script: "",  // the last good bundle
    buildError: "",
    loadError: "",
  };
});

function runBuild(worker) {
  return new Promise((resolve) => {
    if (!worker.build) return resolve({ ok: true, output: "" });
    const [file, ...args] = worker.build;
    const child = spawn(file, args, { cwd: root, stdio: ["ignore", "pipe", "pipe"], shell: false });
    let output = "";
    child.stdout.on("data", (d) => (output += d));
    child.stderr.on("data", (d) => (output += d));
    child.on("error", (error) => resolve({ ok: false, output: String(error) }));
    child.on("close", (code) => resolve({ ok: code === 0, output }));
  });
}

function readLocalSecrets(files) {
  const vars = {};
  for (const file of files ?? []) {
    try {
      Object.assign(vars, util.parseEnv(fs.readFileSync(file, "utf8")));
    } catch {}
  }
  return vars;
}

// Builds one worker; keeps its last good bundle when the build fails.
async function build(worker) {
  const result = await runBuild(worker);
  let options;
  if (result.ok) {
    try {
      options = wrangler.unstable_getMiniflareWorkerOptions(worker.config);
    } catch (error) {
      result.ok = false;
      result.output = `cannot read ${worker.config}: ${error?.message ?? error}`;
    }
  }
  if (!result.ok) {
    worker.buildError = result.output.trim() || "the build command failed";
    say(worker.name, `build failed${worker.script ? "; still serving the last build" : ""}:\n${worker.buildError}`);
    status("build-failed", { worker: worker.name, error: worker.buildError, kept: Boolean(worker.script) });
    return false;
  }
  worker.buildError = "";
  sourceMaps.delete(options.main);
  watchInputs(worker);
  let script;
  try {
    script = fs.readFileSync(options.main, "utf8");
  } catch (error) {
    worker.buildError = `cannot read ${options.main}: ${error.message}`;
    status("build-failed", { worker: worker.name, error: worker.buildError, kept: Boolean(worker.script) });
    return false;
  }
  // Local secrets count as options: an edit of .dev.vars reloads too.
  const optionsText = JSON.stringify([options.workerOptions, readLocalSecrets(worker.envFiles)]);
  const changed = script !== worker.script || optionsText !== worker.optionsText;
  worker.script = script;
  worker.main = options.main;
  worker.workerOptions = options.workerOptions;
  worker.optionsText = optionsText;
  return changed;
}

// Stack frames of the bundles ("at api.js:3:9") rewritten to the user's
// files through the source maps built beside them.
const sourceMaps = new Map();
function mapStacks(text) {
  return text.replace(/([\w@./-]+\.m?js):(\d+):(\d+)/g, (frame, file, line, column) => {
    const worker = workers.find((w) => w.main && path.basename(w.main) === path.basename(file));
    if (!worker) return frame;
    let map = sourceMaps.get(worker.main);
    if (map === undefined) {
      try {
        map = new SourceMap(JSON.parse(fs.readFileSync(worker.main + ".map", "utf8")));
      } catch {
        map = null;
      }
      sourceMaps.set(worker.main, map);
    }
    const entry = map?.findEntry(Number(line) - 1, Number(column) - 1);
    if (!entry || !entry.originalSource) return frame;
    const source = path.relative(root, path.resolve(path.dirname(worker.main), entry.originalSource));
    return `${source}:${entry.originalLine + 1}:${entry.originalColumn + 1}`;
  });
}

// What workerd said about a worker that did not load: its own lines
// ("service core:user:<name>: Uncaught Error: ..." and the stack below).
function loadErrorOf(worker, fallback) {
  const mark = `service core:user:${worker.deployName}: `;
  const lines = recentOutput.split("\n");
  const at = lines.findIndex((line) => line.startsWith(mark));
  if (at < 0) return fallback;
  const out = [lines[at].slice(mark.length)];
  for (let i = at + 1; i < lines.length && /^\s+at /.test(lines[i]); i++) out.push(lines[i]);
  return mapStacks(out.join("\n"));
}

// A worker that answers every request with 503 and why it cannot serve.
function stubOptions(worker, why) {
  const body = `${worker.name} is not running: ${why}\n`;
  return {
    name: worker.deployName,
    compatibilityDate: "2024-01-01",
    modules: [
      {
        type: "ESModule",
        path: "stub.mjs",
        contents: `const body = ${JSON.stringify(body)};
export default { fetch() { return new Response(body, { status: 503, headers: { "content-type": "text/plain; charset=utf-8" } }); } };`,
      },
    ],
  };
}

// The worker as built, with its console lines tagged by its name: a first
// module wraps console before the bundle's own module runs.
function workerOptions(worker) {
  const { modulesRules, rootPath, ...rest } = worker.workerOptions;
  const tag = `[${worker.name}]`;
  const dir = path.dirname(worker.main);
  const bindings = { ...rest.bindings, ...readLocalSecrets(worker.envFiles) };
  return {
    ...rest,
    // A worker with assets is reached as wrangler dev reaches it: through
    // miniflare's assets router (run_worker_first, not-found handling), on
    // a socket of its own. The entry's route override would skip the router.
    ...(rest.assets ? { unsafeDirectSockets: [{ host: "127.0.0.1", port: 0 }] } : {}),
    bindings,
    name: worker.deployName,
    cronTriggers: worker.crons,
    modulesRoot: dir,
    modules: [
      {
        type: "ESModule",
        path: path.join(dir, "__oakhollow_entry.mjs"),
        contents: `import "./__oakhollow_tag.mjs";\nexport * from ${JSON.stringify("./" + path.basename(worker.main))};\nexport { default } from ${JSON.stringify("./" + path.basename(worker.main))};\n`,
      },
      {
        type: "ESModule",
        path: path.join(dir, "__oakhollow_tag.mjs"),
        // A leading format string ("%s") keeps working: the tag joins it.
        contents: `const tag = ${JSON.stringify(tag)};
for (const level of ["log", "info", "warn", "error", "debug"]) {
  const write = console[level].bind(console);
  console[level] = (...args) => typeof args[0] === "string" ? write(tag + " " + args[0], ...args.slice(1)) : write(tag, ...args);
}
`,
      },
      { type: "ESModule", path: worker.main, contents: worker.script },
    ],
  };
}

function options() {
  const persist = path.resolve(root, session.persistTo ?? ".wrangler/state");
  return miniflare.convertV4MiniflareOptions({
    host: "127.0.0.1",
    port: 0,
    rootPath: root,
    resourcePersistencePath: path.join(persist, "v3"),
    resourceTmpPath: path.join(root, ".wrangler", "tmp"),
    log: new miniflare.Log(miniflare.LogLevel.WARN),
    logRequests: false,
    // /cdn-cgi/local/scheduled and friends (reached as wrangler dev reaches
    // them, see runtimePath).
    unsafeTriggerHandlers: true,
    handleStructuredLogs: ({ level, message }) => {
      recentOutput = (recentOutput + message + "\n").slice(-16384);
      // A worker that does not load is reported with its name by load().
      if (/^service core:user:[^:\s]+: Uncaught /.test(message)) return;
      const mapped = level === "error" ? mapStacks(message) : message;
      const text = mapped.endsWith("\n") ? mapped : mapped + "\n";
      if (level === "error" || level === "warn") process.stderr.write(text);
      else writeOut(text);
    },
    workers: workers.map((w) => {
      if (w.loadError) return stubOptions(w, w.loadError);
      if (!w.script) return stubOptions(w, `its build failed:\n${w.buildError}`);
      return workerOptions(w);
    }),
  });
}

// The worker a load error names ("service core:user:<deployed name>"), if any.
function failedWorker(error) {
  const text = String(error?.stack ?? error) + "\n" + recentOutput;
  for (const w of workers) {
    if (w.loadError) continue;
    if (text.includes(`core:user:${w.deployName}:`) || text.includes(`core:user:${w.deployName} `)) return w;
  }
  return null;
}

let recentOutput = "";
let entryUrl;

// Starts or reloads the runtime. A worker that does not load is replaced by
// a stub answering 503 with its error, so the others keep serving.
async function load() {
  for (let attempt = 0; attempt <= workers.length; attempt++) {
    recentOutput = "";
    const fresh = !mf;
    try {
      if (mf) await mf.setOptions(options());
      else mf = new miniflare.Miniflare(options());
      entryUrl = await mf.ready;
      for (const w of workers) {
        const served = !w.loadError && w.script && w.workerOptions?.assets;
        w.assetsUrl = served ? await mf.unsafeGetDirectURL(w.deployName) : null;
      }
      return true;
    } catch (error) {
      // A runtime that never came up is not reused.
      if (fresh) {
        await mf?.dispose().catch(() => {});
        mf = undefined;
      }
      const culprit = failedWorker(error);
      const why = String(error?.message ?? error).trim();
      if (!culprit) {
        status("fatal", { error: why });
        return false;
      }
      culprit.loadError = loadErrorOf(culprit, why);
      say(culprit.name, `failed to load; it answers 503 until an edit fixes it:\n${culprit.loadError}`);
      status("load-failed", { worker: culprit.name, error: culprit.loadError });
      if (mf && attempt === workers.length) return false;
    }
  }
  return false;
}

// Requests wait here while the runtime (re)loads.
let gate = Promise.resolve();

// One line per request, as wrangler dev prints it, tagged with the worker:
// "[api] GET /users/1 200 OK (12ms)".
function logRequest(worker, req, res, started) {
  res.on("finish", () => {
    const status = `${res.statusCode} ${http.STATUS_CODES[res.statusCode] ?? ""}`.trim();
    say(worker.name, `${req.method} ${req.url} ${status} (${Date.now() - started}ms)`);
  });
}

// The paths wrangler dev still answers on for the runtime's own endpoints
// (its documented /cdn-cgi/handler/scheduled among them), rewritten as
// wrangler's proxy does.
const LEGACY_PATH_REWRITES = [
  ["/cdn-cgi/handler", "/cdn-cgi/local"],
  ["/cdn-cgi/mf/scheduled", "/cdn-cgi/local/scheduled"],
  ["/cdn-cgi/mf/stream", "/__cf_local/stream"],
  ["/cdn-cgi/mf/imagedelivery", "/__cf_local/imagedelivery"],
  ["/cdn-cgi/explorer", "/cdn-cgi/local/explorer"],
];

function runtimePath(url) {
  const at = url.search(/[?#]/);
  const pathname = at < 0 ? url : url.slice(0, at);
  for (const [from, to] of LEGACY_PATH_REWRITES) {
    if (pathname === from || pathname.startsWith(`${from}/`)) return to + url.slice(from.length);
  }
  return url;
}

function forward(worker, req, res) {
  logRequest(worker, req, res, Date.now());
  gate.then(() => {
    if (!entryUrl) {
      res.writeHead(503, { "content-type": "text/plain; charset=utf-8" });
      return res.end(`${worker.name} is not running\n`);
    }
    // The trigger paths (/cdn-cgi/handler/scheduled) are the entry's; other
    // requests to a worker with assets go through its assets router.
    const viaAssets = worker.assetsUrl && !req.url.startsWith("/cdn-cgi/");
    const target = viaAssets ? worker.assetsUrl : entryUrl;
    const headers = viaAssets ? { ...req.headers } : { ...req.headers, "mf-route-override": worker.deployName };
    if (viaAssets) delete headers["mf-route-override"];
    const upstream = http.request(
      target,
      { method: req.method, path: viaAssets ? req.url : runtimePath(req.url), headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.rawHeaders);
        answer.pipe(res);
      },
    );
    upstream.on("error", (error) => {
      if (res.headersSent) return res.destroy();
      res.writeHead(502, { "content-type": "text/plain; charset=utf-8" });
      res.end(`${worker.name}: the local runtime did not answer: ${error.message}\n`);
    });
    req.on("error", () => upstream.destroy());
    req.pipe(upstream);
  });
}

// A WebSocket (or other upgrade) request goes through as raw bytes once its
// head has been sent on with the worker's route.
function forwardUpgrade(worker, req, socket, head) {
  socket.on("error", () => {});
  gate.then(() => {
    if (!entryUrl) return socket.destroy();
    const upstream = net.connect(Number(entryUrl.port), entryUrl.hostname, () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
        if (req.rawHeaders[i].toLowerCase() === "mf-route-override") continue;
        lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      }
      lines.push(`MF-Route-Override: ${worker.deployName}`);
      upstream.write(lines.join("\r\n") + "\r\n\r\n");
      if (head?.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on("error", () => socket.destroy());
    socket.on("close", () => upstream.destroy());
  });
}

function listen(worker) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => forward(worker, req, res));
    server.on("upgrade", (req, socket, head) => forwardUpgrade(worker, req, socket, head));
    server.once("error", (error) => {
      resolve({ ok: false, error });
    });
    server.listen(worker.port, "127.0.0.1", () => {
      // Also on the IPv6 loopback where there is one, as "localhost" may
      // resolve there first.
      const v6 = http.createServer((req, res) => forward(worker, req, res));
      v6.on("upgrade", (req, socket, head) => forwardUpgrade(worker, req, socket, head));
      v6.on("error", () => {});
      v6.listen(worker.port, "::1");
      resolve({ ok: true });
    });
  });
}

async function rebuildAll() {
  let release;
  gate = new Promise((resolve) => (release = resolve));
  const started = Date.now();
  try {
    const results = await Promise.all(workers.map((w) => build(w)));
    let changed = results.some(Boolean);
    for (let i = 0; i < workers.length; i++) {
      // A worker that failed to load is tried again once its bundle changed.
      if (results[i] && workers[i].loadError) workers[i].loadError = "";
    }
    if (!changed) return;
    if (await load()) {
      status("reloaded", { ms: Date.now() - started, workers: workers.map(state) });
    }
  } finally {
    release();
  }
}

function state(w) {
  // A build error was printed whole when the build failed: it is named here, not repeated.
  const error = w.loadError || (w.script ? "" : "its build failed (the error is above)");
  return { name: w.name, port: w.port, ok: !w.loadError && Boolean(w.script), error };
}

let watching = false;
let timer = null;
let running = false;
let again = false;

async function fire() {
  if (running) return void (again = true);
  running = true;
  do {
    again = false;
    await rebuildAll();
  } while (again);
  running = false;
}

// An edit made while the runtime starts is taken once it is up.
let missed = false;

function changed() {
  if (!watching) return void (missed = true);
  clearTimeout(timer);
  timer = setTimeout(fire, SETTLE_MS);
}

// Folders watched whole (the configurations' watch_dir) and single files
// (the inputs of a bundle outside them), each folder at most once.
const watchedTrees = [];
const watchedFiles = new Map();  // folder -> names watched in it

// Every input of every bundle, with its modification time: looked at
// twice a second as well, as a recursive watch can miss an event (a file
// replaced while its folder's watch is being set up, say).
const polled = new Map();
const POLL_MS = 500;

function modified(file) {
  try {
    return fs.statSync(file).mtimeMs;
  } catch {
    return -1;
  }
}

setInterval(() => {
  for (const [file, before] of polled) {
    const now = modified(file);
    if (now === before) continue;
    polled.set(file, now);
    changed();
  }
}, POLL_MS).unref();

function underTree(file) {
  return watchedTrees.some((dir) => file === dir || file.startsWith(dir + path.sep));
}

function watchInputs(worker) {
  let inputs;
  try {
    inputs = Object.keys(JSON.parse(fs.readFileSync(worker.metafile, "utf8")).inputs ?? {});
  } catch {
    return;
  }
  for (const input of inputs) {
    const file = path.resolve(root, input);
    if (IGNORED.test(path.relative(root, file)) || !fs.existsSync(file)) continue;
    if (!polled.has(file)) polled.set(file, modified(file));
    if (underTree(file)) continue;
    const dir = path.dirname(file);
    let names = watchedFiles.get(dir);
    if (!names) {
      names = new Set();
      watchedFiles.set(dir, names);
      fs.watch(dir, (_event, name) => {
        if (!name || names.has(String(name))) changed();
      }).on("error", () => {});
    }
    names.add(path.basename(file));
  }
}

function watch() {
  // The local secrets files are looked at like bundle inputs.
  for (const file of [path.join(root, ".dev.vars"), path.join(root, ".env"), ...workers.flatMap((w) => w.envFiles ?? [])]) {
    if (!polled.has(file)) polled.set(file, modified(file));
  }
  for (const dir of new Set(workers.flatMap((w) => w.watch))) {
    if (!fs.existsSync(dir)) continue;
    watchedTrees.push(dir);
    fs.watch(dir, { recursive: true }, (_event, file) => {
      if (file && IGNORED.test(String(file))) return;
      changed();
    }).on("error", () => {});
  }
}

async function main() {
  for (const w of workers) {
    const listening = await listen(w);
    if (!listening.ok) {
      const taken = listening.error.code === "EADDRINUSE";
      status("fatal", {
        worker: w.name,
        port: w.port,
        error: taken
          ? `port ${w.port} for worker '${w.name}' is already in use`
          : `cannot listen on port ${w.port} for worker '${w.name}': ${listening.error.message}`,
      });
      return shutdown(1);
    }
  }
  let release;
  gate = new Promise((resolve) => (release = resolve));
  watch();
  await Promise.all(workers.map((w) => build(w)));
  const loaded = await load();
  release();
  if (!loaded) return shutdown(1);
  status("ready", { workers: workers.map(state) });
  watching = true;
  if (missed) changed();
}

main();
