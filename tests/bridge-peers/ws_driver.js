// A WebSocket client driven line by line, for the relay bridge's end-to-end
// tests. Standard input: one JSON command per line
//   {"op":"open","url":"ws://...","origin":"http://localhost:3000"}   (origin optional)
//   {"op":"text","data":"..."}  {"op":"binary","hex":"..."}  {"op":"binary","size":N,"fill":B}
//   {"op":"close","code":1000}
// Standard output: one JSON event per line
//   {"ev":"open"}  {"ev":"message","type":"text"|"binary","len":N,"hex":"..."(first 64 bytes),"text":"..."}
//   {"ev":"close","code":N,"reason":"..."}  {"ev":"refused","status":N}  {"ev":"error","message":"..."}
'use strict';
const WebSocket = require('ws');
const readline = require('readline');

let ws = null;
const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const cmd = JSON.parse(line);
  try {
    if (cmd.op === 'open') {
      const opts = { perMessageDeflate: false, maxPayload: 0 };
      if (cmd.origin) opts.origin = cmd.origin;
      ws = new WebSocket(cmd.url, opts);
      ws.binaryType = 'nodebuffer';
      ws.on('open', () => emit({ ev: 'open' }));
      ws.on('message', (data, isBinary) => {
        const buf = Buffer.isBuffer(data) ? data : Buffer.from(data);
        const ev = { ev: 'message', type: isBinary ? 'binary' : 'text', len: buf.length, hex: buf.subarray(0, 64).toString('hex') };
        if (!isBinary) ev.text = buf.toString('utf8');
        emit(ev);
      });
      ws.on('close', (code, reason) => emit({ ev: 'close', code, reason: reason.toString() }));
      ws.on('unexpected-response', (req, res) => {
        emit({ ev: 'refused', status: res.statusCode });
        res.resume();
      });
      ws.on('error', (err) => emit({ ev: 'error', message: String(err.message || err) }));
    } else if (cmd.op === 'text') {
      ws.send(cmd.data, { binary: false });
    } else if (cmd.op === 'binary') {
      const buf = cmd.hex !== undefined ? Buffer.from(cmd.hex, 'hex') : Buffer.alloc(cmd.size, cmd.fill || 0);
      ws.send(buf, { binary: true });
    } else if (cmd.op === 'close') {
      ws.close(cmd.code || 1000);
    }
  } catch (err) {
    emit({ ev: 'error', message: String(err.message || err) });
  }
});
