// A small obs-websocket 5 server on a loopback port for the browser tests: it says Hello with a
// fresh salt and challenge, checks Identify's answer to them against the password with Node's own
// SHA-256, closes with the server's codes on a wrong password (4009) or an rpc version it does not
// speak (4010), answers the requests the pages send from a tiny scene table, and records them.
// Run as a program (for the desktop test) it prints "listening <address>", then one line for each
// Identify ("identify authenticated" or "identify refused") and each request ("request <type> <data>"):
//   node fake-obs.mjs --frontend <frontend dir> --password <password>
import crypto from 'node:crypto';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

export const AUTHENTICATION_FAILED = 4009;
export const UNSUPPORTED_RPC_VERSION = 4010;
export const OBS_VERSION = '30.2.3';
export const OBS_WEBSOCKET_VERSION = '5.5.2';

const sha256_base64 = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('base64');

/** The answer obs-websocket expects to its challenge. */
export function obs_authentication(password, salt, challenge) {
  return sha256_base64(sha256_base64(password + salt) + challenge);
}

/** The scene collection the fake holds: scene name to its sources, top first as OBS shows them. */
const SCENES = { Main: ['Camera', 'Confetti'], Gift: ['Gift video'] };

export class FakeObs {
  constructor(server, options) {
    this.server = server;
    this.password = options.password ?? '';
    this.rpc_versions = options.rpc_versions ?? [1];
    this.port = server.address().port;
    this.address = `ws://127.0.0.1:${this.port}`;
    /** Every Identify: its rpc version and whether its answer matched the challenge. */
    this.identifies = [];
    /** Every request of an identified client, with the time it came in. */
    this.requests = [];
    this.program_scene = 'Main';
    this.report = options.report ?? (() => {});
    server.on('connection', (socket) => this.serve(socket));
  }

  static async start(frontend_dir, options = {}) {
    // `ws` comes with the front end's packages (the OBS client library depends on it).
    const require = createRequire(path.join(frontend_dir, 'package.json'));
    const { Server } = require('ws');
    const server = new Server({
      host: '127.0.0.1',
      port: options.port ?? 0,
      handleProtocols: (protocols) => ([...protocols].includes('obswebsocket.json') ? 'obswebsocket.json' : false),
    });
    await new Promise((resolve, reject) => {
      server.once('listening', resolve);
      server.once('error', reject);
    });
    return new FakeObs(server, options);
  }

  /** Ends every connection as OBS does when it quits, and stops listening. */
  stop() {
    for (const client of this.server.clients) client.terminate();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  request_types() {
    return this.requests.map((request) => request.requestType);
  }

  serve(socket) {
    const salt = crypto.randomBytes(16).toString('base64');
    const challenge = crypto.randomBytes(16).toString('base64');
    let identified = false;
    const send = (op, d) => socket.send(JSON.stringify({ op, d }));
    const hello = { obsWebSocketVersion: OBS_WEBSOCKET_VERSION, rpcVersion: Math.max(...this.rpc_versions) };
    if (this.password) hello.authentication = { challenge, salt };
    send(0, hello);
    socket.on('message', (data) => {
      let message;
      try {
        message = JSON.parse(String(data));
      } catch {
        socket.close(4002, 'Message decode error');
        return;
      }
      const { op, d = {} } = message;
      if (op === 1) {
        const authenticated = !this.password || d.authentication === obs_authentication(this.password, salt, challenge);
        this.identifies.push({ rpcVersion: d.rpcVersion, authenticated, eventSubscriptions: d.eventSubscriptions });
        this.report(`identify ${authenticated ? 'authenticated' : 'refused'}`);
        if (!authenticated) return socket.close(AUTHENTICATION_FAILED, 'Authentication failed.');
        if (!this.rpc_versions.includes(d.rpcVersion)) return socket.close(UNSUPPORTED_RPC_VERSION, 'Unsupported rpc version.');
        identified = true;
        return send(2, { negotiatedRpcVersion: d.rpcVersion });
      }
      if (op !== 6 || !identified) return socket.close(4007, 'Not identified');
      this.requests.push({ requestType: d.requestType, requestData: d.requestData ?? null, at: Date.now() });
      this.report(`request ${d.requestType} ${JSON.stringify(d.requestData ?? null)}`);
      const [status, response] = this.answer(d.requestType, d.requestData ?? {});
      send(7, { requestType: d.requestType, requestId: d.requestId, requestStatus: status, responseData: response });
    });
  }

  answer(type, data) {
    const ok = { result: true, code: 100 };
    const not_found = (comment) => [{ result: false, code: 600, comment }, undefined];
    if (type === 'GetVersion') return [ok, { obsVersion: OBS_VERSION, obsWebSocketVersion: OBS_WEBSOCKET_VERSION, rpcVersion: 1 }];
    // OBS lists scenes and scene items from the bottom up.
    if (type === 'GetSceneList') {
      const names = Object.keys(SCENES).reverse();
      return [ok, { currentProgramSceneName: this.program_scene, scenes: names.map((sceneName, sceneIndex) => ({ sceneName, sceneIndex })) }];
    }
    const sources = SCENES[data.sceneName];
    if (type === 'SetCurrentProgramScene') {
      if (!sources) return not_found(`No source was found by the name of \`${data.sceneName}\`.`);
      this.program_scene = data.sceneName;
      return [ok, undefined];
    }
    if (!sources) return not_found(`No source was found by the name of \`${data.sceneName}\`.`);
    const ids = sources.map((sourceName, index) => ({ sourceName, sceneItemId: index + 1 }));
    if (type === 'GetSceneItemList') return [ok, { sceneItems: ids.slice().reverse() }];
    if (type === 'GetSceneItemId') {
      const item = ids.find((entry) => entry.sourceName === data.sourceName);
      return item ? [ok, { sceneItemId: item.sceneItemId }] : not_found('No scene items were found in the specified scene by that name.');
    }
    if (type === 'SetSceneItemEnabled') return [ok, undefined];
    return [{ result: false, code: 204, comment: 'Your request type is not valid.' }, undefined];
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  const args = {};
  for (let index = 2; index < process.argv.length; index += 2) args[process.argv[index].replace(/^--/, '')] = process.argv[index + 1];
  if (!args.frontend) throw new Error('run as: node fake-obs.mjs --frontend <frontend dir> [--password <password>]');
  const fake = await FakeObs.start(args.frontend, { password: args.password ?? '', report: (line) => process.stdout.write(`${line}\n`) });
  process.stdout.write(`listening ${fake.address}\n`);
  process.on('SIGTERM', () => fake.stop().then(() => process.exit(0)));
}
