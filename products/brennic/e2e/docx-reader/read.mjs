// Prints the raw text that mammoth reads from the DOCX file, then its messages.
import mammoth from "mammoth";

const result = await mammoth.extractRawText({ path: process.argv[2] });
process.stdout.write(result.value);
for (const m of result.messages) process.stderr.write(`${m.type}: ${m.message}\n`);
