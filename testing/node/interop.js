// Checks our access tokens, bcrypt hashes and one-time codes against
// independent implementations (jsonwebtoken, bcryptjs, otplib), both ways.
// Usage: node interop.js <path of interop_tool>
'use strict';

const { execFileSync } = require('child_process');
const assert = require('assert');
const jwt = require('jsonwebtoken');
const bcrypt = require('bcryptjs');
const { authenticator } = require('otplib');

const tool = process.argv[2];
const ours = (...args) => execFileSync(tool, args, { encoding: 'utf8' });
const oursJSON = (...args) => JSON.parse(ours(...args));

let passed = 0;
let failed = 0;
function check(name, fn) {
  try {
    fn();
    passed++;
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e.message}`);
  }
}

const key = 'interop-signing-key';
const now = Math.floor(Date.now() / 1000);

check('our token verifies with jsonwebtoken', () => {
  const token = ours('issue', key, 'alice', 'admin,User', '5');
  const claims = jwt.verify(token, key, { algorithms: ['HS256'] });
  assert.deepStrictEqual(Object.keys(claims).sort(), ['exp', 'id', 'roles', 'sub']);
  assert.strictEqual(claims.sub, 'alice');
  assert.strictEqual(claims.id, 'u-alice');
  assert.deepStrictEqual(claims.roles, ['admin', 'User']);
  assert.ok(Math.abs(claims.exp - (now + 300)) <= 5, `exp ${claims.exp}`);
  assert.deepStrictEqual(jwt.decode(token, { complete: true }).header, { alg: 'HS256', typ: 'JWT' });
  assert.throws(() => jwt.verify(token, 'other-key'));
});

check('a token without roles has an empty list', () => {
  const claims = jwt.verify(ours('issue', key, 'bob', '', '5'), key);
  assert.deepStrictEqual(claims.roles, []);
});

check('jsonwebtoken tokens pass our checks', () => {
  const token = jwt.sign({ sub: 'carol', id: 'u-3', roles: ['admin', 7] }, key, { expiresIn: 60 });
  const parsed = oursJSON('parse', key, token);
  assert.strictEqual(parsed.ok, true, parsed.error);
  assert.deepStrictEqual(parsed.roles, ['admin', '']);
  // The stand-alone check reads roles strictly: a number is not a role name.
  assert.strictEqual(oursJSON('decode', key, token).ok, false);
  const plain = jwt.sign({ sub: 'carol', id: 'u-3', roles: ['admin'] }, key, { expiresIn: 60 });
  const decoded = oursJSON('decode', key, plain);
  assert.strictEqual(decoded.ok, true, decoded.error);
  assert.deepStrictEqual([decoded.sub, decoded.id, decoded.roles], ['carol', 'u-3', ['admin']]);
});

check('we refuse what we must refuse', () => {
  const cases = {
    'other key': jwt.sign({ sub: 'x', id: 'u', exp: now + 60 }, 'other-key'),
    'expired': jwt.sign({ sub: 'x', id: 'u', exp: now - 10 }, key),
    'not yet valid': jwt.sign({ sub: 'x', id: 'u', exp: now + 600, nbf: now + 300 }, key),
    'no expiry': jwt.sign({ sub: 'x', id: 'u' }, key, { noTimestamp: true }),
    'alg none': jwt.sign({ sub: 'x', id: 'u', exp: now + 60 }, null, { algorithm: 'none' }),
  };
  for (const [name, token] of Object.entries(cases)) {
    assert.strictEqual(oursJSON('parse', key, token).ok, false, `parse accepted: ${name}`);
    assert.strictEqual(oursJSON('decode', key, token).ok, false, `decode accepted: ${name}`);
  }
  const hs512 = jwt.sign({ sub: 'x', id: 'u', exp: now + 60 }, key, { algorithm: 'HS512' });
  assert.strictEqual(oursJSON('parse', key, hs512).ok, true);
  assert.strictEqual(oursJSON('decode', key, hs512).ok, false);
});

check('bcrypt hashes cross both ways', () => {
  for (const pw of ['correct horse', 'pässwörd ✓', 'x'.repeat(72)]) {
    const mine = ours('hash', pw);
    assert.match(mine, /^\$2b\$10\$/);
    assert.strictEqual(bcrypt.compareSync(pw, mine), true, pw);
    const wrong = '!' + pw.slice(1);
    assert.strictEqual(bcrypt.compareSync(wrong, mine), false, pw);
    const theirs = bcrypt.hashSync(pw, 10);
    assert.strictEqual(ours('check', pw, theirs), 'true', pw);
    assert.strictEqual(ours('check', wrong, theirs), 'false', pw);
  }
  // bcryptjs reads only 72 bytes; we refuse longer passwords outright.
  const long = 'y'.repeat(72);
  const theirs = bcrypt.hashSync(long, 10);
  assert.strictEqual(bcrypt.compareSync(long + 'tail', theirs), true);
  assert.strictEqual(ours('check', long + 'tail', theirs), 'false');
});

check('one-time codes agree with otplib', () => {
  const setup = oursJSON('secret');
  assert.match(setup.secret, /^[A-Z2-7]{32}$/);
  assert.ok(setup.uri.includes(`secret=${setup.secret}`));
  for (const t of [59, 1111111109, 1234567890, now]) {
    const theirs = authenticator.clone({ epoch: t * 1000 }).generate(setup.secret);
    assert.strictEqual(ours('totp', setup.secret, String(t)), theirs, `time ${t}`);
    assert.strictEqual(ours('totp-check', setup.secret, theirs, String(t + 30)), 'true');
    assert.strictEqual(ours('totp-check', setup.secret, theirs, String(t + 90)), 'false');
    const mine = ours('totp', setup.secret, String(t));
    assert.strictEqual(authenticator.clone({ epoch: t * 1000, window: 1 }).check(mine, setup.secret), true);
  }
});

console.log(`auth interop: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
