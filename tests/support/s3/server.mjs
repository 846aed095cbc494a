// An S3-API server on loopback for the storage tests: one bucket, virtual-hosted requests for
// "{bucket}.s3.localhost" for the fixed test account of s3rver.
// Env: PORT, DIR (object files), BUCKET; run with --openssl-legacy-provider (its listing tokens use DES). Prints "READY {port}" once it listens.
import S3rver from "s3rver";

const port = Number(process.env.PORT);
const server = new S3rver({
  port,
  address: "127.0.0.1",
  silent: true,
  serviceEndpoint: "localhost",
  directory: process.env.DIR,
  configureBuckets: [{ name: process.env.BUCKET }],
});
await server.run();
process.stdout.write(`READY ${port}\n`);
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => server.close().finally(() => process.exit(0)));
