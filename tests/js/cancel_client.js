// Opens ext_proc streams with grpc-js and resets each one with
// call.cancel() once the gateway has answered every message it was sent,
// without half-closing it first. The messages come already serialised (hex)
// in a JSON document on standard input:
//   {"target": "127.0.0.1:port", "streams": 10, "messages": ["0a..", ...]}
// Prints "canceled N" after the last stream; exits 1 on anything unexpected.
'use strict';

const grpc = require('@grpc/grpc-js');

const kMethod = '/envoy.service.ext_proc.v3.ExternalProcessor/Process';

function readStdin() {
  return new Promise((resolve, reject) => {
    const chunks = [];
    process.stdin.on('data', (c) => chunks.push(c));
    process.stdin.on('end', () => resolve(Buffer.concat(chunks).toString()));
    process.stdin.on('error', reject);
  });
}

// One stream: each message written once the previous one was answered, then
// the reset. Resolves with the status the client saw.
function oneStream(client, messages) {
  return new Promise((resolve, reject) => {
    const identity = (b) => b;
    const call = client.makeBidiStreamRequest(kMethod, identity, identity);
    let next = 0;
    const send = () => call.write(messages[next++]);
    call.on('data', () => {
      if (next < messages.length) {
        send();
      } else {
        call.cancel();
      }
    });
    call.on('error', (err) => {
      if (err.code === grpc.status.CANCELLED) resolve();
      else reject(new Error('stream failed: ' + err.message));
    });
    call.on('status', (s) => {
      if (s.code !== grpc.status.CANCELLED) {
        reject(new Error('stream ended with ' + s.code + ' ' + s.details));
      }
    });
    send();
  });
}

async function main() {
  const doc = JSON.parse(await readStdin());
  const messages = doc.messages.map((m) => Buffer.from(m, 'hex'));
  const client = new grpc.Client(doc.target, grpc.credentials.createInsecure());
  for (let i = 0; i < doc.streams; i++) await oneStream(client, messages);
  client.close();
  console.log('canceled ' + doc.streams);
}

main().catch((err) => {
  console.error(err.message);
  process.exit(1);
});
