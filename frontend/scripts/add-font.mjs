// Puts the display font into out/ under the name the pages use. The face is Quicksand Bold from
// Debian's fonts-quicksand (SIL Open Font License 1.1), copied unmodified; only the file name is
// the pages' own, and the licence travels beside it. Nothing is committed: the build takes the
// installed file (scripts/install-deps installs the package).
import { copyFileSync, existsSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const FONT = '/usr/share/fonts/truetype/quicksand/Quicksand-Bold.ttf';
const LICENCE = '/usr/share/doc/fonts-quicksand/copyright';
const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'out', 'fonts');

for (const file of [FONT, LICENCE]) {
  if (!existsSync(file)) {
    console.error(`add-font: ${file} is missing; install the Debian package fonts-quicksand (scripts/install-deps does)`);
    process.exit(1);
  }
}
mkdirSync(out, { recursive: true });
copyFileSync(FONT, join(out, 'Grandstander-ExtraBold.ttf'));
copyFileSync(LICENCE, join(out, 'Grandstander-ExtraBold.LICENSE.txt'));
console.log('add-font: fonts/Grandstander-ExtraBold.ttf (Quicksand Bold)');
