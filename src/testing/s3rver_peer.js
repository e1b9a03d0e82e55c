// Starts the independent S3 peer for the tests: node s3rver_peer.js DIR PORT BUCKET...
// Prints "ready" once it listens; ends on SIGTERM or when its input closes.
const S3rver = require('@20minutes/s3rver');

const [dir, port, ...buckets] = process.argv.slice(2);
const server = new S3rver({
  address: '127.0.0.1',
  port: Number(port),
  directory: dir,
  silent: true,
  resetOnClose: true,
  allowMismatchedSignatures: false,
  configureBuckets: buckets.map((name) => ({ name })),
});

server.run().then(() => {
  process.stdout.write('ready\n');
}).catch((err) => {
  process.stderr.write(`s3 peer: ${err && err.message}\n`);
  process.exit(1);
});

const stop = () => server.close().finally(() => process.exit(0));
process.on('SIGTERM', stop);
process.stdin.on('end', stop);
process.stdin.resume();
