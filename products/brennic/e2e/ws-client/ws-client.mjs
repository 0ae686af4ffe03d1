// A websocket client (the npm package ws) for the live-update end-to-end
// tests. Prints one JSON line with what it saw.
//
//   handshake --url U [--header "Name: value"]...
//       {"status": 101} when the connection opened (then closed), else
//       {"status": N, "body": "...", "bytes": N} of the refused handshake.
//   listen --url U [--url U]... [--quiet U]... [--clients N] [--stalled N]
//          [--subscribe ID]... [--want TYPES]... [--ready FILE] [--settle MS]
//          [--grace MS] [--timeout MS]
//       Opens N reading connections per --url, one per --quiet, and N stalled
//       ones on the first --url (they stop reading from the socket once
//       their subscriptions are sent). Every connection sends a subscribe
//       message per ID. After --settle ms it writes FILE, then waits until
//       each reading connection got the frames its --want asks for (the i-th
//       --want holds for the i-th --url, the last one for the rest; TYPES is
//       "alert" or "activity=3,notification"), or the timeout, then --grace
//       ms more:
//       {"frames": [[frame, ...] per reading connection], "quiet": [[...] per
//        --quiet], "stalled_open": N}.
import fs from 'node:fs';
import WebSocket from 'ws';

function parseArgs(argv) {
  const out = { header: [], subscribe: [], url: [], quiet: [], want: [] };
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
    const ws = new WebSocket(args.url[0], { headers: headersOf(args.header) });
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

// "activity=3,notification" -> {activity: 3, notification: 1}.
function wantsOf(list) {
  const out = {};
  for (const item of (list ?? '').split(',').filter(Boolean)) {
    const [type, n] = item.split('=');
    out[type] = Number(n ?? 1);
  }
  return out;
}

async function listen(args) {
  const perURL = Number(args.clients ?? 1);
  const stalledCount = Number(args.stalled ?? 0);
  const timeout = Number(args.timeout ?? 10000);
  const reading = [];
  const wants = [];
  for (const [i, url] of args.url.entries()) {
    const want = wantsOf(args.want[Math.min(i, args.want.length - 1)]);
    for (let k = 0; k < perURL; k++) {
      reading.push(await open(url));
      wants.push(want);
    }
  }
  const quiet = await Promise.all(args.quiet.map((url) => open(url)));
  const stalled = await Promise.all(Array.from({ length: stalledCount }, () => open(args.url[0])));
  const frames = new Map([...reading, ...quiet].map((ws) => [ws, []]));
  const satisfied = (ws, i) =>
    Object.entries(wants[i]).every(([type, n]) => frames.get(ws).filter((f) => f.type === type).length >= n);
  let finish;
  const finished = new Promise((r) => (finish = r));
  for (const ws of [...reading, ...quiet]) {
    ws.on('message', (data) => {
      let frame;
      try {
        frame = JSON.parse(data.toString('utf8'));
      } catch {
        frame = { unparsed: data.toString('utf8') };
      }
      frames.get(ws).push(frame);
      if (reading.every(satisfied)) finish();
    });
  }
  const sent = [];
  for (const ws of [...reading, ...quiet, ...stalled])
    for (const id of args.subscribe)
      sent.push(new Promise((r) => ws.send(JSON.stringify({ type: 'subscribe', project_id: id }), r)));
  await Promise.all(sent);
  for (const ws of stalled) ws._socket.pause();
  await new Promise((r) => setTimeout(r, Number(args.settle ?? 300)));
  if (args.ready) fs.writeFileSync(args.ready, 'ready\n');
  if (reading.every(satisfied)) finish();
  const timer = setTimeout(finish, timeout);
  await finished;
  clearTimeout(timer);
  await new Promise((r) => setTimeout(r, Number(args.grace ?? 0)));
  const stalledOpen = stalled.filter((ws) => ws.readyState === WebSocket.OPEN).length;
  for (const ws of [...reading, ...quiet, ...stalled]) ws.terminate();
  return { frames: reading.map((ws) => frames.get(ws)), quiet: quiet.map((ws) => frames.get(ws)), stalled_open: stalledOpen };
}

const [command, ...rest] = process.argv.slice(2);
const args = parseArgs(rest);
const result = command === 'handshake' ? await handshake(args) : await listen(args);
process.stdout.write(JSON.stringify(result) + '\n');
process.exit(0);
