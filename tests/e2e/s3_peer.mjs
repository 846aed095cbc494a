// The S3-API test server (tests/support/s3) for one run, storing its objects under `dir`, and
// the store settings that point an executable started afterwards at it; stop() ends the server
// and puts the settings back as they were.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startReadyProcess, stopChild } from './provider.mjs';

const S3_SERVER = fileURLToPath(new URL('../support/s3/server.mjs', import.meta.url));
export const BUCKET = 'kv-bucket';

export async function startS3Peer(dir) {
  const { port, child } = await startReadyProcess(
    S3_SERVER,
    { DIR: path.join(dir, 'objects'), BUCKET, NODE_OPTIONS: '--openssl-legacy-provider' },
    'the S3 server',
  );
  const settings = {
    SPACES_ENDPOINT: `http://s3.localhost:${port}`,
    SPACES_REGION: 'us-east-1',
    SPACES_BUCKET_NAME: BUCKET,
    SPACES_ACCESS_ID: 'S3RVER',
    SPACES_SECRET_KEY: 'S3RVER',
  };
  const saved = {};
  for (const [key, value] of Object.entries(settings)) {
    saved[key] = process.env[key];
    process.env[key] = value;
  }
  return {
    port,
    stop() {
      stopChild(child);
      for (const [key, value] of Object.entries(saved)) {
        if (value === undefined) delete process.env[key];
        else process.env[key] = value;
      }
    },
  };
}
