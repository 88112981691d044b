// Starts the in-memory MongoDB wire-protocol test server on 127.0.0.1.
// Usage: node congodb-server.mjs <unpacked package folder> <port>
// Prints "ready" once it accepts connections; runs until it is signalled.
import { pathToFileURL } from 'node:url';

const [dir, port] = process.argv.slice(2);
const { CongoServer } = await import(pathToFileURL(`${dir}/dist_ts/congodb/index.js`).href);
const server = new CongoServer({ port: Number(port), host: '127.0.0.1', storage: 'memory' });
await server.start();
console.log('ready');

const stop = async () => {
  await server.stop();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
