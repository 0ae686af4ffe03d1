// Reads the generated messages with independent JavaScript readers and
// compares every field with the record it was generated from.
import fs from 'node:fs';
import path from 'node:path';
import { XMLParser, XMLValidator } from 'fast-xml-parser';
import * as iso from 'iso20022.js';

const dir = process.argv[2];
let failures = 0;
let passed = 0;

function check(name, got, want) {
  if (got === want) {
    passed++;
  } else {
    failures++;
    console.log(`FAIL ${name}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }
}

const parser = new XMLParser({
  ignoreAttributes: false,
  removeNSPrefix: true,
  parseTagValue: false,
  parseAttributeValue: false,
  trimValues: false,
  htmlEntities: true,
  isArray: () => false,
});

// Text of an element; a leaf written as <X></X> reads as "".
const text = (v) => (v === undefined ? undefined : typeof v === 'object' ? v['#text'] ?? '' : String(v));

function amountText(cents) {
  const sign = cents < 0 ? '-' : '';
  const a = Math.abs(cents);
  return `${sign}${Math.trunc(a / 100)}.${String(a % 100).padStart(2, '0')}`;
}

function judgePacs008(name, doc, rec) {
  const m = doc.Document.FIToFICstmrCdtTrf;
  const g = m.GrpHdr;
  const tx = m.CdtTrfTxInf;
  check(`${name} MsgId`, text(g.MsgId), rec.MsgID);
  check(`${name} CreDtTm`, text(g.CreDtTm), rec.CreDtTm);
  check(`${name} NbOfTxs`, text(g.NbOfTxs), String(rec.NbOfTxs));
  check(`${name} SttlmMtd`, text(g.SttlmInf?.SttlmMtd) ?? '', rec.SttlmMtd);
  check(`${name} InstrId`, text(tx.PmtId.InstrId) ?? '', rec.InstrId);
  check(`${name} EndToEndId`, text(tx.PmtId.EndToEndId), rec.EndToEndId);
  check(`${name} TxId`, text(tx.PmtId.TxId) ?? '', rec.TxId);
  check(`${name} UETR`, text(tx.PmtId.UETR), rec.UETR);
  check(`${name} Ccy`, tx.IntrBkSttlmAmt['@_Ccy'], rec.Ccy);
  check(`${name} Amount`, text(tx.IntrBkSttlmAmt), amountText(rec.Amount));
  check(`${name} IntrBkSttlmDt`, text(tx.IntrBkSttlmDt) ?? '', rec.IntrBkSttlmDt);
  check(`${name} ChrgBr`, text(tx.ChrgBr) ?? '', rec.ChrgBr);
  for (const [el, nm, acct] of [['Dbtr', 'DbtrName', 'DbtrAcct'], ['Cdtr', 'CdtrName', 'CdtrAcct']]) {
    const party = typeof tx[el] === 'object' ? tx[el] : {};
    check(`${name} ${nm}`, text(party.Nm) ?? '', rec[nm]);
    check(`${name} ${acct}`, text(party.Id?.OrgId?.Othr?.Id) ?? '', rec[acct]);
  }
  check(`${name} DbtrAgtBIC`, text(tx.DbtrAgt?.FinInstnId?.BICFI) ?? '', rec.DbtrAgtBIC);
  check(`${name} CdtrAgtBIC`, text(tx.CdtrAgt?.FinInstnId?.BICFI) ?? '', rec.CdtrAgtBIC);
  check(`${name} RmtInf`, text(tx.RmtInf?.Ustrd) ?? '', rec.RmtInf);
  check(`${name} Aero present`, tx.AeroXtnsn !== undefined, rec.Aero !== null);
  if (rec.Aero) {
    for (const k of Object.keys(rec.Aero)) check(`${name} Aero.${k}`, text(tx.AeroXtnsn[k]), rec.Aero[k]);
  }
}

function judgePacs002(name, doc, rec) {
  const r = doc.Document.FIToFIPmtStsRpt;
  check(`${name} OrgnlMsgId`, text(r.OrgnlGrpInf.OrgnlMsgId), rec.OrgnlMsgId);
  check(`${name} TxSts`, text(r.TxInfAndSts.TxSts), rec.TxSts);
  check(`${name} Rsn/Cd`, text(r.TxInfAndSts.StsRsnInf?.Rsn?.Cd) ?? '', rec.StatusReasonCd);
  check(`${name} AddtlInf`, text(r.TxInfAndSts.StsRsnInf?.AddtlInf) ?? '', rec.Desc);
}

// Which of the package's own message readers take the document.
function isoReaders(xml) {
  const accepted = [];
  for (const [kind, reader] of [['pain.002', iso.PaymentStatusReport], ['camt.053', iso.CashManagementEndOfDayReport]]) {
    try {
      reader.fromXML(xml);
      accepted.push(kind);
    } catch {
      // not a document of that kind
    }
  }
  return accepted;
}

const names = fs.readdirSync(dir).filter((f) => f.endsWith('.xml')).map((f) => f.slice(0, -4)).sort();
check('sample count', names.length, 5);
for (const name of names) {
  const xml = fs.readFileSync(path.join(dir, `${name}.xml`), 'utf8');
  const rec = JSON.parse(fs.readFileSync(path.join(dir, `${name}.json`), 'utf8'));
  const valid = XMLValidator.validate(xml);
  check(`${name} well-formed`, valid === true ? true : JSON.stringify(valid), true);
  const doc = parser.parse(xml);
  if (name.startsWith('pacs008')) judgePacs008(name, doc, rec);
  else judgePacs002(name, doc, rec);
  const accepted = isoReaders(xml);
  console.log(`${name}: iso20022.js readers accepting it: ${accepted.length ? accepted.join(', ') : 'none'}`);
}
console.log(`${passed} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
