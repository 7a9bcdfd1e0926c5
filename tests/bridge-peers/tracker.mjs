// A real HTTP BitTorrent tracker for the relay bridge's end-to-end tests.
// Usage: node tracker.mjs HOST PORT; prints "listening PORT" once it serves.

// The package entry also loads the WebRTC client, which needs a native module
// this test never uses; the server module alone is enough.
import Server from './node_modules/bittorrent-tracker/server.js';
const [host, port] = process.argv.slice(2);
const server = new Server({ udp: false, ws: false, http: true, stats: false, trustProxy: false });
server.on('error', (err) => { console.error('tracker error:', err.message); process.exit(1); });
server.on('warning', (err) => console.error('tracker warning:', err.message));
server.listen(Number(port), host, () => {
  console.log('listening ' + server.http.address().port);
});
