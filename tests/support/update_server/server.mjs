// A static HTTPS file server for the update tests: serves UPDATE_ROOT on 127.0.0.1 with the
// certificate UPDATE_CERT/UPDATE_KEY on PORT (0: any), with a Content-Length unless the file
// name ends in ".chunked"; a name with ".slow" is sent in 64 KiB pieces 20 ms apart; a name
// ending in ".huge" claims a Content-Length of 600 MiB, sends the file and drops the line. Prints
// "READY {port}" once listening.
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const root = path.resolve(process.env.UPDATE_ROOT);
const server = https.createServer(
  { cert: fs.readFileSync(process.env.UPDATE_CERT), key: fs.readFileSync(process.env.UPDATE_KEY) },
  (req, res) => {
    const file = path.join(root, decodeURIComponent(new URL(req.url, 'https://x').pathname));
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end('not found');
      return;
    }
    const body = fs.readFileSync(file);
    if (file.endsWith('.huge')) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 600 * 1024 * 1024 });
      res.write(body);
      setTimeout(() => res.destroy(), 300);
    } else if (file.includes('.slow')) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
      let at = 0;
      const timer = setInterval(() => {
        if (res.destroyed) return clearInterval(timer);
        const end = Math.min(body.length, at + 65536);
        res.write(body.subarray(at, end));
        at = end;
        if (at === body.length) {
          clearInterval(timer);
          res.end();
        }
      }, 20);
    } else if (file.endsWith('.chunked')) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.write(body.subarray(0, body.length >> 1));
      res.end(body.subarray(body.length >> 1));
    } else {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
      res.end(body);
    }
  },
);
server.listen(Number(process.env.PORT || 0), '127.0.0.1', () => {
  console.log(`READY ${server.address().port}`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
