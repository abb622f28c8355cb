// The developers' help page, /help: the repository's README turned into one HTML page at build
// time, so that it is always the README of the same build. Only the
// Markdown the README uses is understood: headings, paragraphs, lists whose items continue on
// indented lines, fenced code, pipe tables, and inline code, bold, italic and links.

const escape_html = (text: string): string =>
  text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

/** The anchor a heading gets, as GitHub makes it: lower case, punctuation dropped, spaces to "-". */
export function heading_anchor(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s_-]/gu, '')
    .trim()
    .replace(/\s/g, '-');
}

/** Inline Markdown of one block's text; code spans are kept apart so that nothing inside them is read. */
export function inline_html(text: string): string {
  return text
    .split(/(`[^`]*`)/)
    .map((part, index) => {
      if (index % 2 === 1) return `<code>${escape_html(part.slice(1, -1))}</code>`;
      return escape_html(part)
        .replace(/\[([^\]]+)\]\(([^)\s]+)\)/g, (_, label: string, target: string) => {
          const external = /^https?:\/\//.test(target);
          // A file of the repository (docs/testing.md) is not served beside the page: a link
          // there would land on the program's not-found page, so the reader gets its path. The
          // page's own sections (#...) and the server's own paths (/...) stay links.
          if (!external && !/^[#/]/.test(target)) return label === target ? `<code>${target}</code>` : `${label} (<code>${target}</code>)`;
          return `<a href="${target}"${external ? ' target="_blank" rel="noopener noreferrer"' : ''}>${label}</a>`;
        })
        .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
        .replace(/(^|[^*\w])\*([^*\s][^*]*)\*(?!\w)/g, '$1<em>$2</em>');
    })
    .join('');
}

const LIST_ITEM = /^(?:(\d+)\.|-) +(.*)$/;
const TABLE_DIVIDER = /^\|(?:\s*:?-+:?\s*\|)+\s*$/;

const table_cells = (line: string): string[] =>
  line
    .trim()
    .replace(/^\|/, '')
    .replace(/\|$/, '')
    .split('|')
    .map((cell) => cell.trim());

/** The HTML of a Markdown text, block by block. */
export function markdown_to_html(markdown: string): string {
  const lines = markdown.replace(/\r\n/g, '\n').split('\n');
  const blocks: string[] = [];
  let index = 0;
  const at = (offset = 0) => lines[index + offset] ?? '';
  while (index < lines.length) {
    const line = at();
    if (line.trim() === '') {
      index += 1;
      continue;
    }
    const heading = /^(#{1,6}) +(.*)$/.exec(line);
    if (heading) {
      const level = heading[1]!.length;
      const text = heading[2]!.trim();
      blocks.push(`<h${level} id="${heading_anchor(text)}">${inline_html(text)}</h${level}>`);
      index += 1;
      continue;
    }
    if (line.startsWith('```')) {
      const code: string[] = [];
      index += 1;
      while (index < lines.length && !at().startsWith('```')) code.push(lines[index++]!);
      index += 1;
      blocks.push(`<pre><code>${escape_html(code.join('\n'))}</code></pre>`);
      continue;
    }
    if (line.startsWith('|') && TABLE_DIVIDER.test(at(1))) {
      const head = table_cells(line).map((cell) => `<th>${inline_html(cell)}</th>`).join('');
      const rows: string[] = [];
      index += 2;
      while (index < lines.length && at().startsWith('|')) {
        rows.push(`<tr>${table_cells(lines[index++]!).map((cell) => `<td>${inline_html(cell)}</td>`).join('')}</tr>`);
      }
      blocks.push(`<table><thead><tr>${head}</tr></thead><tbody>${rows.join('')}</tbody></table>`);
      continue;
    }
    const item = LIST_ITEM.exec(line);
    if (item) {
      const ordered = item[1] !== undefined;
      const items: string[] = [];
      while (index < lines.length) {
        const next = LIST_ITEM.exec(at());
        if (!next || (next[1] !== undefined) !== ordered) break;
        const text = [next[2]!];
        index += 1;
        // An item goes on over the lines indented under it.
        while (index < lines.length && /^ {2,}\S/.test(at())) text.push(lines[index++]!.trim());
        items.push(`<li>${inline_html(text.join(' '))}</li>`);
      }
      const tag = ordered ? 'ol' : 'ul';
      blocks.push(`<${tag}>${items.join('')}</${tag}>`);
      continue;
    }
    const text: string[] = [];
    while (index < lines.length && at().trim() !== '' && !/^(#{1,6} |```|\|)/.test(at()) && !(text.length > 0 && LIST_ITEM.test(at()))) {
      text.push(lines[index++]!.trim());
    }
    blocks.push(`<p>${inline_html(text.join(' '))}</p>`);
  }
  return blocks.join('\n');
}

const STYLE = [
  'body{margin:0;background:#f6f5fb;color:#1d1b29;font:16px/1.55 system-ui,sans-serif}',
  'main{max-width:820px;margin:0 auto;padding:24px 20px 64px}',
  'h1,h2,h3{line-height:1.25}h2{margin-top:2em;border-bottom:1px solid #ddd9ec;padding-bottom:.2em}',
  'code{background:#ebe8f5;border-radius:4px;padding:0 .25em;font-size:.92em}',
  'pre{background:#ebe8f5;border-radius:8px;padding:12px;overflow:auto}pre code{padding:0;background:none}',
  'table{border-collapse:collapse;margin:1em 0}th,td{border:1px solid #ddd9ec;padding:4px 8px;text-align:left;vertical-align:top}',
  'a{color:#5b3fd6}li{margin:.3em 0}',
].join('');

/** The address the README gives for the program, with its default port. */
export const README_ORIGIN = 'http://127.0.0.1:18991';

// The README and the streamers' help name the default port; served by a program on another port
// (VANTO_OVERLAY_PORT), a page names that program's address instead, so that the steps it gives
// reach the program the reader runs. Both are opened from the overlay server itself, so the
// page's own port is the program's.
export const RUNNING_ORIGIN_SCRIPT = [
  '<script>',
  '(function () {',
  "  if (location.protocol !== 'http:' || !location.port) return;",
  "  var here = 'http://127.0.0.1:' + location.port;",
  `  var readme = '${README_ORIGIN}';`,
  '  if (here === readme) return;',
  '  var walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);',
  '  for (var node = walker.nextNode(); node; node = walker.nextNode()) {',
  '    if (node.nodeValue.indexOf(readme) >= 0) node.nodeValue = node.nodeValue.split(readme).join(here);',
  '  }',
  '})();',
  '</script>',
].join('\n');

/** A page of its own: one title, the body's HTML, and any script after it. */
export function html_page(lang: string, title: string, body: string, script = ''): string {
  return [
    '<!doctype html>',
    `<html lang="${lang}">`,
    '<head>',
    '<meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width,initial-scale=1">',
    `<title>${escape_html(title)}</title>`,
    '<link rel="icon" href="/favicon.ico">',
    `<style>${STYLE}</style>`,
    '</head>',
    '<body>',
    '<main>',
    body,
    '</main>',
    ...(script ? [script] : []),
    '</body>',
    '</html>',
    '',
  ].join('\n');
}

/** The whole page for a README's text. */
export function help_page(readme: string): string {
  return html_page('en', 'VANTO Vovodu Zozurez: help', markdown_to_html(readme), RUNNING_ORIGIN_SCRIPT);
}
