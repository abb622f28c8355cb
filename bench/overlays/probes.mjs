// The overlays bench's two probes, each on a thread of its own beside the driver, whose event
// loop is busy posting events and taking Chromium's reports: a probe run there measured that
// loop's delays as much as anything else.
//   - "wake": sleeps 1 ms again and again and records how late it wakes, the machine's own
//     scheduling delay while the pages run;
//   - "messages": polls /api/tiktok/messages from its last seen seq at the chat overlay's
//     cadence on a plain socket, the server's reply time as a client with nothing else to do
//     sees it.
// Both stop when the driver sets the shared flag, and post back their samples in ms.
import { exchange } from './plain_http.mjs';
import { parentPort, workerData } from 'node:worker_threads';

const { kind, flag_buffer, port } = workerData;
const flag = new Int32Array(flag_buffer);
const stopped = () => Atomics.load(flag, 0) !== 0;

function wake_lateness() {
  const samples = [];
  while (!stopped()) {
    const started = performance.now();
    // Woken early only by the stop, which ends the loop.
    Atomics.wait(flag, 0, 0, 1);
    if (!stopped()) samples.push(performance.now() - started - 1);
  }
  return samples;
}

async function messages_replies() {
  const samples = [];
  let since = 0;
  while (!stopped()) {
    const started = performance.now();
    const reply = await exchange(port, `GET /api/tiktok/messages?since=${since} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`);
    const elapsed = performance.now() - started;
    if (/^HTTP\/1\.1 200 /.test(reply)) {
      samples.push(elapsed);
      const latest = /"latestSeq":(\d+)/.exec(reply);
      if (latest) since = Number(latest[1]);
    }
    await new Promise((resolve) => setTimeout(resolve, 700));
  }
  return samples;
}

parentPort.postMessage(kind === 'wake' ? wake_lateness() : await messages_replies());
