// Prints the presigned GetObject link that the SDK's own signer makes, as the independent check
// of the storage client's signer. Args: endpoint region bucket key expiresSecs isoTime accessId secret.
import { S3Client, GetObjectCommand } from "@aws-sdk/client-s3";
import { getSignedUrl } from "@aws-sdk/s3-request-presigner";

const [endpoint, region, bucket, key, expires, time, accessKeyId, secretAccessKey] = process.argv.slice(2);
const client = new S3Client({ endpoint, region, forcePathStyle: false, responseChecksumValidation: "WHEN_REQUIRED",
  requestChecksumCalculation: "WHEN_REQUIRED", credentials: { accessKeyId, secretAccessKey } });
// The operation marker the SDK adds to every request is no part of the link the client makes.
client.middlewareStack.add(
  (next) => (args) => {
    delete args.request.query["x-id"];
    return next(args);
  },
  { step: "build", name: "dropOperationMarker" },
);
const url = await getSignedUrl(client, new GetObjectCommand({ Bucket: bucket, Key: key }), {
  expiresIn: Number(expires),
  signingDate: new Date(time),
});
process.stdout.write(url + "\n");
