// The streamers' help, /help/id and /help/en: the first steps of the README told for someone who
// installed the program, in each language of the pages. A label is written [[key]] and shows as
// the pages show that key in the page's language, so that the help names what the streamer sees.
import { TEXTS, type Lang, type TextKey } from '../src/lib/i18n';
import { html_page, markdown_to_html, RUNNING_ORIGIN_SCRIPT } from './help-page';

const TITLE: Record<Lang, string> = {
  id: 'VANTO Vovodu Zozurez: langkah pertama',
  en: 'VANTO Vovodu Zozurez: first steps',
};

const STEPS: Record<Lang, string> = {
  id: `# Langkah pertama

1. Buka VANTO Vovodu Zozurez dari menu desktop. Setelah layar pembuka, dashboard terbuka di
   [[nav_konektor]]. Bahasa halaman dipilih di bagian bawah bilah samping ([[language]]).
2. Untuk mulai live, ketik nama pengguna TikTok (atau tautan profil) di [[nav_konektor]] lalu klik
   [[connect]]; status dan feed live menampilkan apa yang masuk.
3. Buka [[nav_overlays]] di bilah samping. Setiap overlay di sana punya alamat browser source,
   yang diawali alamat program ini, \`http://127.0.0.1:18991/\`; [[copy]] menyalinnya. Di OBS
   tambahkan source *Browser*, tempel alamat itu sebagai URL, dan beri lebar 1080 dan tinggi 1920.
   Setiap overlay menggambar di kanvas tegak transparan 1080 × 1920 dan menyesuaikan diri ke
   source, jadi source yang lebih kecil dengan bentuk sama (540 × 960) menampilkan overlay yang
   sama.
4. Coba overlay tanpa live: di [[nav_overlay_asset]] pilih overlay lalu klik [[send_test]], atau
   klik [[open_dock]] di [[nav_konektor]] dan pakai tombol uji di Dock ([[test_chat]],
   [[test_follow]], [[test_like]], [[test_share]], [[test_absent]], [[test_superfan]], [[test_gift]]).
   Event itu tampil di overlay dan di feed. Di samping [[send_test]] kamu bisa memilih jenis event
   lain, jumlah like, atau gift. [[ov_game]] mengambil peserta, negara, warna, aturan gift, suara
   menang, dan confetti di sana juga; [[game_control]] memulai dan mengulang pertandingan serta
   menambah skor salah satu sisi secara manual, dan [[game_apply]] memberi pertandingan yang sedang
   berjalan pengaturan di halaman.
5. Sebelum live, hapus event uji dengan [[clear]] di Dock: setelah bertanya, feed dan penghitung
   dikosongkan dan event yang tersimpan untuk sesi itu dihapus. Selama bekerja tombolnya menulis
   "[[busy_clear]]"; bila gagal (program lain memegang database), tidak ada yang berubah dan
   sebabnya ditampilkan.
6. Untuk memberi alert suara dan gambar sendiri, pilih overlay alert di [[nav_overlay_asset]] lalu
   pilih suara (mp3, wav, ogg) dan gambar atau animasi (png, jpg, jpeg, webp, gif, atau Lottie
   \`.json\`/\`.lottie\`, masing-masing paling besar 50 MiB) di [[am_title]]. [[am_listen]] memutar
   suaranya, dan [[am_clear]] kembali ke yang bawaan, yang juga diputar bila file tidak bisa dibaca.
   File yang tidak bisa diputar overlay disebut di samping tempatnya; pilih yang lain atau
   [[am_clear]].
   Editor menyimpan ketikanmu saat kamu berhenti mengetik ([[save]] menyimpan seketika), dan
   seketika saat kamu meninggalkan halaman, menutup jendela, atau keluar; tanda di kanan atas
   menulis [[saved]] begitu semua yang ditampilkan editor tersimpan. Selama program lain menahan
   database tanda itu menulis [[save_kept]], dan program menyimpan perubahanmu sendiri begitu
   database bebas, juga setelah kamu keluar. Simpanan yang gagal menyebut sebabnya di tanda itu
   dan dicoba lagi dengan sendirinya.
7. Agar gift dan chat menggerakkan OBS, nyalakan server WebSocket-nya ([[obs_websocket_menu]] di
   OBS 28 atau lebih baru), lalu di [[nav_overlay_asset]] → [[automation]] isi alamatnya
   (\`ws://127.0.0.1:4455\` kecuali kamu mengubahnya) dan password, klik [[obs_test]] dan [[save]],
   lalu tambahkan aturan dengan aksi [[obs_scene_action]] atau [[obs_source_action]]. Aturan hanya
   berjalan di jendela dashboard program (bukan di tab browser) selama jendela itu menampilkan
   [[nav_overlay_asset]] (boleh disembunyikan ke tray). Event uji tidak menjalankan aturan.
`,
  en: `# First steps

1. Start VANTO Vovodu Zozurez from your desktop's menu. After the splash screen the dashboard opens
   on [[nav_konektor]]. The pages' language is chosen at the foot of the side bar ([[language]]).
2. To go live, type your TikTok user name (or profile link) in [[nav_konektor]] and click
   [[connect]]; the status and the live feed show what arrives.
3. Open [[nav_overlays]] in the side bar. Each overlay there has its browser-source address,
   which begins with this program's address, \`http://127.0.0.1:18991/\`; [[copy]] copies it. In
   OBS add a *Browser* source, paste the address as its URL and give it the width 1080 and the
   height 1920. Every overlay draws on a transparent portrait canvas of 1080 × 1920 and scales
   itself to the source, so a smaller source of the same shape (540 × 960) shows the same
   overlay.
4. Try an overlay without a live: in [[nav_overlay_asset]] choose the overlay and click
   [[send_test]], or click [[open_dock]] on [[nav_konektor]] and use the Dock's test buttons
   ([[test_chat]], [[test_follow]], [[test_like]], [[test_share]], [[test_absent]], [[test_superfan]],
   [[test_gift]]). The event shows in the overlay and in the feeds. Beside [[send_test]] you may
   choose another event type, the number of likes, or the gift. The [[ov_game]] takes its
   contestants, countries, colours, gift rules, win sound and confetti there too; [[game_control]]
   starts and resets a match and pushes either side by hand, and [[game_apply]] gives the running
   match the settings on the page.
5. Before the live, clear the test events with the Dock's [[clear]]: after it asks, it empties the
   feeds and counters and deletes the session's stored events. While it works its button says
   "[[busy_clear]]"; a clear that fails (another program holds the database) changes nothing and
   says why.
6. To give an alert its own sound and picture, choose the alert overlay in [[nav_overlay_asset]]
   and pick a sound (mp3, wav, ogg) and a picture or animation (png, jpg, jpeg, webp, gif, or a
   Lottie \`.json\`/\`.lottie\`, at most 50 MiB each) under [[am_title]]. [[am_listen]] plays the
   sound, and [[am_clear]] goes back to the built-in ones, which also play whenever the file cannot
   be read. A file the overlay cannot play is named beside its slot; pick another or [[am_clear]].
   An editor stores what you type once typing pauses ([[save]] stores at once), and at once when
   you leave the page, close the window or quit; the flag at the top right says [[saved]] once
   everything the editor shows is stored. While another program holds the database the flag says
   [[save_kept]], and the program stores your change by itself once the database is free, also
   after you quit. A save that fails says why in that flag and is tried again by itself.
7. To let gifts and chat drive OBS, turn on its WebSocket server ([[obs_websocket_menu]] in OBS 28
   or later), then in [[nav_overlay_asset]] → [[automation]] enter its address
   (\`ws://127.0.0.1:4455\` unless you changed it) and password, click [[obs_test]] and [[save]],
   and add a rule with the action [[obs_scene_action]] or [[obs_source_action]]. The rules run in
   the program's dashboard window (not in a browser tab), and only while it shows
   [[nav_overlay_asset]] (it may be hidden in the tray). Test events fire no rule.
`,
};

/** The page's own address below the local server, one per language. */
export const streamer_help_file = (lang: Lang): string => `help/${lang}.html`;

/** The steps' Markdown in one language, each [[key]] replaced by that language's label in bold. */
export function streamer_steps(lang: Lang): string {
  return STEPS[lang].replace(/\[\[(\w+)\]\]/g, (_, key: string) => {
    if (!(key in TEXTS)) throw new Error(`the streamers' help names the unknown label ${key}`);
    return `**${TEXTS[key as TextKey][lang]}**`;
  });
}

export function streamer_help_page(lang: Lang): string {
  return html_page(lang, TITLE[lang], markdown_to_html(streamer_steps(lang)), RUNNING_ORIGIN_SCRIPT);
}
