"""The HTML page of the reports (tools/report.py, the study report): its style,
numbers as text, tables and cards, and the page written whole.

  number(value, digits=4)   a value with `digits` significant digits, plain or scientific
  table(headers, rows, numeric=(), row_classes=None)
                            an HTML table of cells that are HTML already
  card(label, value, note="")
                            a headline card
  write_page(out_path, title, body)
                            the whole page of the sections `body`, written
                            through boreholesim_io.files (a temporary name,
                            renamed when whole)
  STYLE                     the page's style sheet: no script, nothing fetched

Standard library only.
"""

import html
import math

from . import files

STYLE = """
:root { color-scheme: light; --ink: #1b1f24; --muted: #57606a; --line: #d0d7de; --band: #f3f5f7;
        --warn: #9a6700; --warn-band: #fff8c5; --ok: #1a7f37; }
* { box-sizing: border-box; }
body { margin: 0 auto; max-width: 64rem; padding: 1rem 1.25rem 3rem; color: var(--ink);
       font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif; }
h1 { font-size: 1.6rem; margin: 0.5rem 0 0.25rem; }
h2 { font-size: 1.25rem; margin: 2rem 0 0.5rem; border-bottom: 1px solid var(--line); padding-bottom: 0.25rem; }
p.meta { color: var(--muted); margin: 0 0 1rem; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(14rem, 1fr)); gap: 0.75rem; }
.card { border: 1px solid var(--line); border-radius: 0.5rem; padding: 0.75rem 1rem; background: var(--band); }
.card .label { color: var(--muted); font-size: 0.85rem; }
.card .value { font-size: 1.35rem; font-weight: 600; }
.card .note { font-size: 0.85rem; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; margin: 0.5rem 0; font-size: 0.92rem; }
th, td { text-align: left; padding: 0.3rem 0.5rem; border-bottom: 1px solid var(--line); vertical-align: top; }
th { background: var(--band); }
td.number { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
tr.stopped td { background: var(--warn-band); }
ul.limits li { margin: 0.4rem 0; }
ul.limits li.applies { border-left: 4px solid var(--warn); padding-left: 0.5rem; }
.muted { color: var(--muted); }
figure { margin: 1rem 0; break-inside: avoid; page-break-inside: avoid; }
figure img { display: block; width: 100%; height: auto; border: 1px solid var(--line); }
figcaption { color: var(--muted); font-size: 0.9rem; margin-top: 0.25rem; }
.gallery { display: grid; grid-template-columns: repeat(auto-fit, minmax(22rem, 1fr)); gap: 0.75rem; }
@media (max-width: 40rem) {
  body { padding: 0.5rem 0.75rem 2rem; font-size: 15px; }
  h1 { font-size: 1.3rem; }
  .gallery { grid-template-columns: 1fr; }
  th, td { padding: 0.25rem 0.35rem; }
}
@media print {
  body { max-width: none; padding: 0; font-size: 10pt; }
  h2 { break-after: avoid; page-break-after: avoid; }
  .scroll { overflow: visible; }
  table, tr { break-inside: avoid; page-break-inside: avoid; }
  .card { background: none; }
  .gallery { display: block; }
  figure { max-width: 14cm; margin: 0.4cm auto; }
  th { background: none; }
}
"""


def number(value, digits=4):
    """A value with `digits` significant digits, in plain or scientific form."""
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return "–"
    value = float(value)
    if value == 0.0:
        return "0"
    exponent = math.floor(math.log10(abs(value)))
    if -3 <= exponent < 6:
        decimals = max(digits - 1 - exponent, 0)
        return f"{value:.{decimals}f}"
    mantissa, power = f"{value:.{digits - 1}e}".split("e")
    return f"{mantissa}×10<sup>{int(power)}</sup>"


def table(headers, rows, numeric=(), row_classes=None):
    """An HTML table; cells are HTML already; columns in `numeric` are right-aligned."""
    out = ['<div class="scroll"><table><thead><tr>']
    out += [f"<th>{h}</th>" for h in headers]
    out.append("</tr></thead><tbody>")
    for index, row in enumerate(rows):
        css = row_classes[index] if row_classes else ""
        out.append(f'<tr class="{css}">' if css else "<tr>")
        for column, cell in enumerate(row):
            out.append(f'<td class="number">{cell}</td>' if column in numeric else f"<td>{cell}</td>")
        out.append("</tr>")
    out.append("</tbody></table></div>")
    return "".join(out)


def card(label, value, note=""):
    note_html = f'<div class="note">{note}</div>' if note else ""
    return f'<div class="card"><div class="label">{label}</div><div class="value">{value}</div>{note_html}</div>'



def write_page(out_path, title, body):
    """Writes a whole page (under a temporary name, then renamed) of the
    sections `body` (HTML texts) with the report's style."""
    document = ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                f"<title>{html.escape(title)}</title>\n<style>{STYLE}</style>\n</head>\n<body>\n"
                + "\n".join(body) + "\n</body>\n</html>\n")
    files.write_file(out_path, document)
