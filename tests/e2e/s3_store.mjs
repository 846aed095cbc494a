// The S3-API test server (tests/support/s3) for the browser tests that use cloud storage, and
// the hosted-store settings that point an executable at it.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startReadyProcess } from './provider.mjs';

const S3_SERVER = fileURLToPath(new URL('../support/s3/server.mjs', import.meta.url));

// Starts the server with its objects under `dir`; gives {child, port, settings}.
export async function startS3(dir, bucket) {
  const s3 = await startReadyProcess(
    S3_SERVER,
    { DIR: path.join(dir, 'objects'), BUCKET: bucket, NODE_OPTIONS: '--openssl-legacy-provider' },
    'the S3 server',
  );
  const settings = {
    SPACES_ENDPOINT: `http://s3.localhost:${s3.port}`,
    SPACES_REGION: 'us-east-1',
    SPACES_BUCKET_NAME: bucket,
    SPACES_ACCESS_ID: 'S3RVER',
    SPACES_SECRET_KEY: 'S3RVER',
  };
  return { ...s3, settings };
}

// Sets these environment variables (an executable started now gets them); the returned function
// puts the earlier values back.
export function setEnv(settings) {
  const saved = {};
  for (const [key, value] of Object.entries(settings)) {
    saved[key] = process.env[key];
    process.env[key] = value;
  }
  return () => {
    for (const [key, value] of Object.entries(saved)) {
      if (value === undefined) delete process.env[key];
      else process.env[key] = value;
    }
  };
}
