// A loopback port free now, outside the range the kernel takes the local ports of outgoing
// connections from, so that no connection made before it is listened on can take it. Run as a
// script it prints one.
import fs from 'node:fs';
import net from 'node:net';
import { pathToFileURL } from 'node:url';

function pickRange() {
  let [low, high] = [32768, 60999];
  try {
    [low, high] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  } catch {}
  return low - 1 - 10000 >= 2000 ? [10000, low - 1] : [high + 1, 65535];
}

function listenable(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

function kernelPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function freeLoopbackPort() {
  const [from, to] = pickRange();
  for (let attempt = 0; attempt < 500 && to - from >= 2000; attempt++) {
    const port = from + Math.floor(Math.random() * (to - from + 1));
    if (await listenable(port)) return port;
  }
  return kernelPort();
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) console.log(await freeLoopbackPort());
