// A websocket client (the npm package ws) for the live-update end-to-end
// tests. Prints one JSON line with what it saw.
//
//   handshake --url U [--header "Name: value"]...
//       {"status": 101} when the connection opened (then closed), else
//       {"status": N, "body": "...", "bytes": N} of the refused handshake.
//   listen --url U [--clients N] [--stalled N] [--subscribe ID]... [--want TYPE]
//          [--ready FILE] [--settle MS] [--timeout MS]
//       Opens N reading connections and N stalled ones (they stop reading
//       from the socket once open), sends each reading one a subscribe
//       message per ID, waits --settle ms, writes FILE, then waits until every
//       reading connection got a frame of type TYPE (or the timeout):
//       {"frames": [[frame, ...] per reading connection], "stalled_open": N}.
import fs from 'node:fs';
import WebSocket from 'ws';

function parseArgs(argv) {
  const out = { header: [], subscribe: [] };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i].replace(/^--/, '');
    const value = argv[++i];
    if (Array.isArray(out[key])) out[key].push(value);
    else out[key] = value;
  }
  return out;
}

function headersOf(list) {
  const h = {};
  for (const line of list) {
    const at = line.indexOf(':');
    h[line.slice(0, at).trim()] = line.slice(at + 1).trim();
  }
  return h;
}

function handshake(args) {
  return new Promise((resolve) => {
    const ws = new WebSocket(args.url, { headers: headersOf(args.header) });
    ws.on('open', () => {
      ws.close();
      resolve({ status: 101 });
    });
    ws.on('unexpected-response', (_req, res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const body = Buffer.concat(chunks);
        resolve({ status: res.statusCode, body: body.toString('utf8'), bytes: body.length });
      });
    });
    ws.on('error', (e) => resolve({ status: 0, error: String(e.message || e) }));
  });
}

function open(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

async function listen(args) {
  const clients = Number(args.clients ?? 1);
  const stalledCount = Number(args.stalled ?? 0);
  const want = args.want ?? '';
  const timeout = Number(args.timeout ?? 10000);
  const reading = await Promise.all(Array.from({ length: clients }, () => open(args.url)));
  const stalled = await Promise.all(Array.from({ length: stalledCount }, () => open(args.url)));
  for (const ws of stalled) ws._socket.pause();
  const frames = reading.map(() => []);
  const done = reading.map(() => want === '');
  let finish;
  const finished = new Promise((r) => (finish = r));
  reading.forEach((ws, i) => {
    ws.on('message', (data) => {
      let frame;
      try {
        frame = JSON.parse(data.toString('utf8'));
      } catch {
        frame = { unparsed: data.toString('utf8') };
      }
      frames[i].push(frame);
      if (frame.type === want) done[i] = true;
      if (done.every(Boolean)) finish();
    });
    for (const id of args.subscribe) ws.send(JSON.stringify({ type: 'subscribe', project_id: id }));
  });
  await new Promise((r) => setTimeout(r, Number(args.settle ?? 300)));
  if (args.ready) fs.writeFileSync(args.ready, 'ready\n');
  const timer = setTimeout(finish, timeout);
  await finished;
  clearTimeout(timer);
  const stalledOpen = stalled.filter((ws) => ws.readyState === WebSocket.OPEN).length;
  for (const ws of [...reading, ...stalled]) ws.terminate();
  return { frames, stalled_open: stalledOpen };
}

const [command, ...rest] = process.argv.slice(2);
const args = parseArgs(rest);
const result = command === 'handshake' ? await handshake(args) : await listen(args);
process.stdout.write(JSON.stringify(result) + '\n');
process.exit(0);
