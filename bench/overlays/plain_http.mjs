// One HTTP/1.1 exchange on a plain socket, as a browser would send it: the request written
// whole, the reply read until the server closes, as text. The overlays bench sends its posts
// and its probe's polls this way: fetch() cost several times more CPU a request, which the
// machine then lacked for the pages and the program being measured.
import net from 'node:net';

export function exchange(port, request) {
  return new Promise((resolve) => {
    const chunks = [];
    const socket = net.connect(port, '127.0.0.1', () => socket.end(request));
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('close', () => resolve(Buffer.concat(chunks).toString('utf8')));
    socket.on('error', () => {});
  });
}
