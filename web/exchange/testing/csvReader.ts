// A strict RFC 4180 reader for the tests of the CSV export (the unit tests and the end-to-end
// test, which loads it through Vite's module runner).

/**
 * A strict RFC 4180 reader: records end with CRLF (the last one may lack it); a field is either
 * quoted (a doubled quote stands for one, anything else, line breaks included, is data) or
 * unquoted (no quote, comma, CR or LF). Anything else is an error. Characters outside printable
 * ASCII are taken as data, as every UTF-8 reader does.
 */
export function readCsv(text: string): string[][] {
  const records: string[][] = [];
  let i = 0;
  const fail = (what: string): never => {
    throw new Error(`${what} at ${i}: ${JSON.stringify(text.slice(Math.max(0, i - 10), i + 10))}`);
  };
  while (i < text.length) {
    const record: string[] = [];
    for (;;) {
      let field = '';
      if (text[i] === '"') {
        i++;
        for (;;) {
          if (i >= text.length) fail('unterminated quoted field');
          if (text[i] === '"') {
            if (text[i + 1] === '"') {
              field += '"';
              i += 2;
              continue;
            }
            i++;
            break;
          }
          field += text[i++];
        }
      } else {
        while (i < text.length && !',\r\n'.includes(text[i])) {
          if (text[i] === '"') fail('quote in an unquoted field');
          field += text[i++];
        }
      }
      record.push(field);
      if (text[i] === ',') {
        i++;
        continue;
      }
      if (i >= text.length) break;
      if (text[i] === '\r' && text[i + 1] === '\n') {
        i += 2;
        break;
      }
      fail('bare line break or junk after a field');
    }
    records.push(record);
  }
  return records;
}
