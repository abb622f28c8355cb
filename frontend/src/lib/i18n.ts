// The pages' texts in Indonesian (the default) and English, and the chosen language: one
// preference in the program shared by "main" and the dock (their pages may have different
// origins, and so different storage), with a copy in localStorage for a page that cannot read it.
import { CADENCE } from './cadence';
import { start_poller } from './poller';
import { read_preference, write_preference } from './preferences';

export type Lang = 'id' | 'en';
export const LANGS: Lang[] = ['id', 'en'];

// OBS's own menu to its WebSocket server settings, as OBS 28 and later name it in each language
// (its Indonesian menu says "Alat", and its WebSocket plugin "Pengaturan Server WebSocket"):
// written once, since Otomasi and the streamers' help both send the streamer there.
const OBS_WEBSOCKET_MENU = { id: 'Alat → Pengaturan Server WebSocket', en: 'Tools → WebSocket Server Settings' } as const;

export const TEXTS = {
  nav_konektor: { id: 'Konektor', en: 'Konektor' },
  nav_overlay_asset: { id: 'Overlay Asset', en: 'Overlay Asset' },
  nav_overlays: { id: 'Daftar Overlay', en: 'Overlay list' },
  version: { id: 'Versi', en: 'Version' },
  language: { id: 'Bahasa', en: 'Language' },
  app_tagline: { id: 'Pusat kendali TikTok Live dan overlay OBS', en: 'TikTok Live and OBS overlay control center' },
  update_available: { id: 'Versi baru tersedia', en: 'A new version is available' },
  update_download: { id: 'Unduh', en: 'Download' },
  help: { id: 'Bantuan', en: 'Help' },
  help_title: { id: 'Panduan program (dibuka di browser)', en: "The program's guide (opens in the browser)" },
  server_unreachable: { id: 'Server overlay tidak terjangkau, mencoba lagi…', en: 'Overlay server not reachable, retrying…' },
  // Konektor
  konektor_title: { id: 'Hubungkan ke TikTok LIVE', en: 'Connect to TikTok LIVE' },
  username_label: { id: 'Username atau tautan profil TikTok', en: 'TikTok username or profile link' },
  username_placeholder: { id: '@username', en: '@username' },
  // A connect the program refused for the name: its own Indonesian texts, and what they say in English.
  username_required: { id: 'TikTok username wajib diisi.', en: 'Type a TikTok user name or profile link first' },
  username_invalid: {
    id: 'Username TikTok hanya boleh berisi huruf, angka, titik (.) dan garis bawah (_), paling banyak 64 karakter.',
    en: 'A TikTok user name holds only letters, digits, "." and "_", at most 64 characters',
  },
  connect: { id: 'Hubungkan', en: 'Connect' },
  disconnect: { id: 'Putuskan', en: 'Disconnect' },
  connecting: { id: 'Menghubungkan…', en: 'Connecting…' },
  status_connected: { id: 'Terhubung', en: 'Connected' },
  status_connecting: { id: 'Menghubungkan', en: 'Connecting' },
  status_disconnected: { id: 'Tidak terhubung', en: 'Not connected' },
  status_error: { id: 'Gagal', en: 'Error' },
  viewers: { id: 'Penonton', en: 'Viewers' },
  total_viewers: { id: 'Total penonton', en: 'Total viewers' },
  events: { id: 'Event', en: 'Events' },
  joins: { id: 'Bergabung', en: 'Joins' },
  room: { id: 'Room', en: 'Room' },
  live_feed: { id: 'Feed live', en: 'Live feed' },
  feed_empty: { id: 'Belum ada event. Hubungkan akun atau kirim event uji.', en: 'No events yet. Connect an account or send a test event.' },
  // The Dock's list under a counter filter while events of other types are listed.
  feed_empty_filtered: { id: 'Tidak ada event yang cocok dengan filter ini.', en: 'No events match this filter.' },
  open_dock: { id: 'Buka Dock Control', en: 'Open Dock Control' },
  dock_only_in_app: { id: 'Dock Control dibuka di browser.', en: 'Dock Control opened in the browser.' },
  // Overlay asset
  overlay_asset_title: { id: 'Overlay Asset', en: 'Overlay Asset' },
  preview: { id: 'Pratinjau', en: 'Preview' },
  // Under an overlay's preview in Daftar Overlay, which stays empty until an event comes.
  preview_how_to: {
    id: 'Overlay ini tampil saat ada event. Untuk melihatnya di sini, kirim event uji dari Overlay Asset atau Dock Control.',
    en: 'This overlay shows when an event comes. To see it here, send a test event from Overlay Asset or Dock Control.',
  },
  save: { id: 'Simpan', en: 'Save' },
  saved: { id: 'Tersimpan', en: 'Saved' },
  not_saved_yet: { id: 'Pengaturan bawaan (belum disimpan)', en: 'Default settings (not saved yet)' },
  saving: { id: 'Menyimpan…', en: 'Saving…' },
  save_failed: { id: 'Gagal menyimpan', en: 'Saving failed' },
  // SQLite's reasons for a failure, in the program's own words (see KNOWN_REASONS).
  db_locked: { id: 'database sedang dikunci program lain', en: 'the database is locked by another program' },
  db_full: { id: 'disk penuh', en: 'the disk is full' },
  tiktok_timeout: { id: 'TikTok tidak menjawab. Periksa koneksi internet, lalu coba lagi', en: 'TikTok did not answer. Check the internet connection, then try again' },
  db_io: { id: 'disk tidak bisa dibaca atau ditulis', en: 'the disk could not be read or written' },
  db_read_only: { id: 'file database tidak bisa ditulis', en: 'the database file cannot be written' },
  db_damaged: { id: 'file database rusak', en: 'the database file is damaged' },
  db_unopened: { id: 'file database tidak bisa dibuka', en: 'the database file cannot be opened' },
  // The program's refusals of the dashboard document (see DOCUMENT_REFUSALS).
  document_too_large: {
    id: 'perubahan ditolak karena dokumen akan terlalu besar',
    en: 'the change was refused because the document would be too large',
  },
  stored_document_unreadable: { id: 'dokumen yang tersimpan tidak bisa dibaca', en: 'the stored document cannot be read' },
  // The program took the change and stores it by itself once the database frees, page open or not.
  save_kept: { id: 'Tersimpan sementara, menunggu database…', en: 'Kept for now, waiting for the database…' },
  // The program dropped a change of a record that another page removed; the page shows the stored records.
  save_dropped: {
    id: 'Item ini sudah dihapus di halaman lain; perubahannya tidak disimpan.',
    en: 'This item was removed on another page; the change was not saved.',
  },
  send_test: { id: 'Kirim event uji', en: 'Send test event' },
  theme: { id: 'Tema', en: 'Theme' },
  title_text: { id: 'Judul', en: 'Title' },
  display_seconds: { id: 'Durasi tampil (detik)', en: 'Display time (seconds)' },
  message_text: { id: 'Teks pesan', en: 'Message text' },
  max_items: { id: 'Jumlah maksimum', en: 'Maximum items' },
  show_avatar: { id: 'Tampilkan avatar', en: 'Show avatar' },
  sound_on: { id: 'Putar suara', en: 'Play sound' },
  volume: { id: 'Volume', en: 'Volume' },
  min_diamonds: { id: 'Minimal diamond', en: 'Minimum diamonds' },
  milestones: { id: 'Milestone like (pisahkan dengan koma)', en: 'Like milestones (comma separated)' },
  branding_texts: { id: 'Teks branding (satu per baris)', en: 'Branding texts (one per line)' },
  interval_seconds: { id: 'Ganti setiap (detik)', en: 'Rotate every (seconds)' },
  show_total: { id: 'Tampilkan total penonton', en: 'Show total viewers' },
  density: { id: 'Kepadatan', en: 'Density' },
  named_config: { id: 'Konfigurasi bernama (cfg)', en: 'Named configuration (cfg)' },
  save_named_config: { id: 'Simpan sebagai konfigurasi', en: 'Save as configuration' },
  load_named_config: { id: 'Muat', en: 'Load' },
  config_not_found: { id: 'Konfigurasi tidak ditemukan.', en: 'Configuration not found.' },
  static_items: { id: 'Item statis', en: 'Static items' },
  static_x: { id: 'X (px)', en: 'X (px)' },
  static_y: { id: 'Y (px)', en: 'Y (px)' },
  static_width: { id: 'Lebar (px)', en: 'Width (px)' },
  static_opacity: { id: 'Opasitas (0–1)', en: 'Opacity (0–1)' },
  upload: { id: 'Unggah gambar', en: 'Upload picture' },
  upload_only_in_app: { id: 'Unggahan hanya tersedia di aplikasi desktop.', en: 'Uploads work in the desktop app only.' },
  remove: { id: 'Hapus', en: 'Remove' },
  add: { id: 'Tambah', en: 'Add' },
  automation: { id: 'Otomasi', en: 'Automation' },
  automation_hint: {
    id: 'Tekan hotkey, antrekan lagu YouTube atau kendalikan OBS saat event live cocok dengan aturan.',
    en: 'Press a hotkey, queue a YouTube song or drive OBS when a live event matches a rule.',
  },
  automation_only_in_app: { id: 'Otomasi berjalan di aplikasi desktop.', en: 'Automation runs in the desktop app.' },
  automation_reach: {
    id: 'Aturan hanya berjalan selama halaman Overlay Asset terbuka di aplikasi desktop (juga saat jendelanya disembunyikan ke tray). Di Konektor atau Daftar Overlay, dan setelah aplikasi dimulai ulang sampai Overlay Asset dibuka lagi, tidak ada aturan yang berjalan dan koneksi OBS ditutup. Event uji tidak menjalankan aturan.',
    en: 'Rules run only while the Overlay Asset page is open in the desktop app (also while its window is hidden in the tray). On Konektor or the overlay list, and after the app restarts until Overlay Asset is opened again, no rule runs and the OBS connection is closed. Test events do not fire rules.',
  },
  trigger: { id: 'Pemicu', en: 'Trigger' },
  match: { id: 'Cocokkan', en: 'Match' },
  threshold: { id: 'Ambang', en: 'Threshold' },
  action: { id: 'Aksi', en: 'Action' },
  hotkey: { id: 'Hotkey', en: 'Hotkey' },
  toggle_mode: { id: 'Mode toggle', en: 'Toggle mode' },
  duration_ms: { id: 'Durasi (ms)', en: 'Duration (ms)' },
  enabled: { id: 'Aktif', en: 'Enabled' },
  add_rule: { id: 'Tambah aturan', en: 'Add rule' },
  last_fired: { id: 'Terakhir dijalankan', en: 'Last run' },
  command_prefix: { id: 'Prefix perintah', en: 'Command prefix' },
  // Overlay list
  overlay_list_title: { id: 'Daftar Overlay', en: 'Overlay list' },
  browser_source: { id: 'Alamat browser source', en: 'Browser source address' },
  copy: { id: 'Salin', en: 'Copy' },
  copied: { id: 'Disalin', en: 'Copied' },
  packages_title: { id: 'Overlay package', en: 'Overlay packages' },
  packages_empty: { id: 'Belum ada overlay package terpasang.', en: 'No overlay packages installed yet.' },
  packages_check_now: { id: 'Cek sekarang', en: 'Check now' },
  packages_checking: { id: 'Memeriksa…', en: 'Checking…' },
  packages_checked: { id: 'Katalog diperiksa', en: 'Catalogue checked' },
  packages_count: { id: 'paket', en: 'packages' },
  packages_failed_entries: { id: 'gagal', en: 'failed' },
  packages_no_key: { id: 'Public key overlay package belum dikonfigurasi.', en: 'No overlay package public key is configured.' },
  packages_check_failed: { id: 'Pemeriksaan katalog gagal', en: 'Catalogue check failed' },
  open_preview: { id: 'Buka pratinjau', en: 'Open preview' },
  // Overlay names
  ov_chat: { id: 'Chat', en: 'Chat' },
  ov_chat_highlight: { id: 'Sorotan chat', en: 'Chat highlight' },
  ov_join: { id: 'Penonton bergabung', en: 'Joins' },
  ov_follow: { id: 'Alert follow', en: 'Follow alert' },
  ov_gift: { id: 'Alert gift', en: 'Gift alert' },
  ov_like_alert: { id: 'Alert like', en: 'Like alert' },
  ov_like_scatter: { id: 'Like bertebaran', en: 'Like scatter' },
  ov_gift_leaderboard: { id: 'Papan gift', en: 'Gift leaderboard' },
  ov_like_leaderboard: { id: 'Papan like', en: 'Like leaderboard' },
  ov_viewer_status: { id: 'Status penonton', en: 'Viewer status' },
  ov_branding: { id: 'Branding fokus', en: 'Branding focus' },
  ov_absen: { id: 'Absen', en: 'Attendance' },
  ov_superfan: { id: 'Superfan', en: 'Superfan' },
  ov_game: { id: 'Game gift battle', en: 'Gift battle game' },
  game_left_name: { id: 'Nama tim kiri', en: 'Left team name' },
  game_right_name: { id: 'Nama tim kanan', en: 'Right team name' },
  game_target: { id: 'Target power (%)', en: 'Target power (%)' },
  game_countdown: { id: 'Hitung mundur (detik)', en: 'Countdown (seconds)' },
  game_auto_reset: { id: 'Reset otomatis (detik)', en: 'Automatic reset (seconds)' },
  game_auto_start: { id: 'Mulai ronde berikutnya otomatis', en: 'Start the next round automatically' },
  game_start: { id: 'Mulai', en: 'Start' },
  game_reset: { id: 'Reset', en: 'Reset' },
  ov_static: { id: 'Overlay statis', en: 'Static overlay' },
  // Dock
  dock_title: { id: 'Dock Control', en: 'Dock Control' },
  tab_chat: { id: 'Chat', en: 'Chat' },
  tab_youtube: { id: 'YouTube', en: 'YouTube' },
  tab_request: { id: 'Request', en: 'Request' },
  highlight: { id: 'Sorot', en: 'Highlight' },
  highlighted: { id: 'Disorot', en: 'Highlighted' },
  clear: { id: 'Bersihkan', en: 'Clear' },
  clear_confirm: { id: 'Bersihkan semua event?', en: 'Clear all events?' },
  tests: { id: 'Uji', en: 'Tests' },
  test_chat: { id: 'Chat', en: 'Chat' },
  test_follow: { id: 'Follow', en: 'Follow' },
  test_like: { id: 'Like', en: 'Like' },
  test_share: { id: 'Share', en: 'Share' },
  test_absent: { id: 'Absen', en: 'Attendance' },
  test_superfan: { id: 'Superfan', en: 'Superfan' },
  test_gift: { id: 'Gift', en: 'Gift' },
  // The live events as the test-event types and the automation triggers list them (see event_label).
  ev_message: { id: 'Pesan chat', en: 'Chat message' },
  ev_gift: { id: 'Gift (hadiah)', en: 'Gift sent' },
  ev_like: { id: 'Suka (like)', en: 'Likes' },
  ev_follow: { id: 'Mengikuti (follow)', en: 'New follower' },
  ev_share: { id: 'Membagikan (share)', en: 'Live shared' },
  ev_absent: { id: 'Absen (hadir)', en: 'Attendance' },
  ev_superfan: { id: 'Bergabung sebagai Superfan', en: 'Becomes a super fan' },
  ev_join: { id: 'Bergabung ke live', en: 'Joins the live' },
  yt_next: { id: 'Berikutnya', en: 'Next' },
  yt_stop: { id: 'Stop', en: 'Stop' },
  queue_empty: { id: 'Antrian YouTube kosong.', en: 'The YouTube queue is empty.' },
  requests_empty: { id: 'Belum ada request lagu.', en: 'No song requests yet.' },
  // Song requests
  song_requests: { id: 'Playlist Request', en: 'Song requests' },
  sr_enabled: { id: 'Aktifkan Playlist Request', en: 'Turn song requests on' },
  sr_prefixes: { id: 'Prefix perintah (pisahkan dengan koma)', en: 'Command prefixes (comma-separated)' },
  sr_smart_ai: { id: 'Deteksi AI tanpa prefix (Groq)', en: 'AI detection without a prefix (Groq)' },
  sr_api_key: { id: 'Groq API key', en: 'Groq API key' },
  sr_key_placeholder: { id: 'Tempel key baru', en: 'Paste a new key' },
  sr_clear_key: { id: 'Hapus key', en: 'Remove key' },
  sr_theme: { id: 'Tema overlay', en: 'Overlay theme' },
  sr_overlay_title: { id: 'Judul overlay', en: 'Overlay title' },
  sr_visible_count: { id: 'Jumlah baris terlihat', en: 'Visible rows' },
  sr_max_list: { id: 'Batas playlist', en: 'List limit' },
  sr_save_test: { id: 'Tes koneksi & simpan', en: 'Test connection & save' },
  sr_test_trigger: { id: 'Test Trigger', en: 'Test Trigger' },
  sr_test_added: { id: 'Item uji ditambahkan, hilang dalam 8 detik:', en: 'Test item added, removed in 8 seconds:' },
  yt_link: { id: 'Tambah link YouTube ke antrean', en: 'Add a YouTube link to the queue' },
  yt_add: { id: 'Tambah', en: 'Add' },
  // What a viewer types in the chat to ask for a song: the command, then the song's title.
  yt_comment_placeholder: { id: 'play judul lagu', en: 'play song title' },
  yt_added: { id: 'Masuk antrean:', en: 'Queued:' },
  yt_processing: {
    id: 'Sedang diproses… unduhan pertama bisa makan waktu beberapa menit.',
    en: 'Working on it… a first download can take a few minutes.',
  },
  yt_busy: {
    id: 'Permintaan YouTube lain sedang diproses. Coba lagi sebentar lagi.',
    en: 'Other YouTube requests are being processed. Try again shortly.',
  },
  sr_confirm: { id: 'Konfirmasi', en: 'Confirm' },
  sr_reject: { id: 'Tolak', en: 'Reject' },
  sr_start: { id: 'Putar', en: 'Start' },
  sr_complete: { id: 'Selesai', en: 'Done' },
  sr_skip: { id: 'Lewati', en: 'Skip' },
  sr_remove: { id: 'Hapus', en: 'Remove' },
  sr_move_up: { id: 'Naik', en: 'Up' },
  sr_move_down: { id: 'Turun', en: 'Down' },
  later_feature: { id: 'Bagian ini tersedia di versi berikutnya.', en: 'This part comes in a later version.' },
  audio_owner: { id: 'Audio diputar di sini', en: 'Audio plays here' },
  audio_elsewhere: { id: 'Audio diputar di jendela lain', en: 'Audio plays in another window' },
  placeholder_title: { id: 'Segera hadir', en: 'Coming soon' },
  // Lines that read the same in both languages: the placeholder already says it twice, and the
  // overlays in the broadcast keep the wording streamers and viewers know.
  placeholder_line: { id: 'Segera hadir · coming soon', en: 'Segera hadir · coming soon' },
  yt_now_playing: { id: 'NOW PLAYING', en: 'NOW PLAYING' },
  yt_queue_empty: { id: 'Antrian kosong', en: 'Antrian kosong' },
  yt_click_to_play: { id: '▶ Klik untuk memutar audio', en: '▶ Klik untuk memutar audio' },
  not_found: { id: 'Halaman tidak ditemukan.', en: 'This page could not be found.' },
  // Alert sounds and pictures
  am_title: { id: 'Suara dan gambar alert', en: 'Alert sound and picture' },
  am_sound: { id: 'Suara', en: 'Sound' },
  am_picture: { id: 'Gambar atau animasi', en: 'Picture or animation' },
  am_builtin: { id: 'Bawaan', en: 'Built-in' },
  am_listen: { id: 'Dengarkan', en: 'Listen' },
  am_clear: { id: 'Pakai bawaan', en: 'Use built-in' },
  am_limit: { id: 'maks.', en: 'max.' },
  am_refused_sound_type: { id: 'Jenis file tidak didukung; pilih mp3, wav atau ogg.', en: 'File type not supported; pick mp3, wav or ogg.' },
  am_refused_picture_type: { id: 'Jenis file tidak didukung; pilih png, jpg, jpeg, webp, gif, json atau lottie.', en: 'File type not supported; pick png, jpg, jpeg, webp, gif, json or lottie.' },
  am_refused_size: { id: 'File lebih besar dari 50 MiB.', en: 'The file is larger than 50 MiB.' },
  am_refused_empty: { id: 'File kosong.', en: 'The file is empty.' },
  am_uploading: { id: 'Mengunggah…', en: 'Uploading…' },
  am_animation_broken: { id: 'Animasi ini tidak bisa dibaca; overlay menampilkan gambar bawaan.', en: 'This animation cannot be read; the overlay shows the built-in picture.' },
  am_picture_broken: { id: 'Gambar ini tidak bisa ditampilkan; overlay menampilkan gambar bawaan.', en: 'This picture cannot be shown; the overlay shows the built-in picture.' },
  am_sound_broken: { id: 'Suara ini tidak bisa diputar; overlay memutar suara bawaan.', en: 'This sound cannot be played; the overlay plays the built-in sound.' },
  // The dashboard's own player
  yt_mode: { id: 'Audio lagu diputar oleh', en: 'Song audio is played by' },
  yt_mode_overlay: { id: 'Overlay YouTube di OBS', en: 'The YouTube overlay in OBS' },
  yt_mode_main: { id: 'Dashboard ini', en: 'This dashboard' },
  // A player's note for a track it cannot play, as the Dock shows it.
  yt_unplayable_audio: { id: 'Audio tidak bisa diputar', en: 'The audio cannot be played' },
  yt_main_playing: { id: 'Diputar di dashboard', en: 'Playing in the dashboard' },
  // OBS actions
  obs_title: { id: 'Koneksi OBS', en: 'OBS connection' },
  obs_websocket_menu: OBS_WEBSOCKET_MENU,
  obs_hint: {
    id: `Aktifkan server WebSocket di OBS (${OBS_WEBSOCKET_MENU.id}), lalu isi alamat dan password-nya di sini.`,
    en: `Turn on the WebSocket server in OBS (${OBS_WEBSOCKET_MENU.en}), then enter its address and password here.`,
  },
  obs_address: { id: 'Alamat', en: 'Address' },
  obs_password: { id: 'Password', en: 'Password' },
  obs_password_saved: { id: 'Password tersimpan', en: 'Password saved' },
  obs_password_replace: { id: 'Ganti', en: 'Replace' },
  obs_password_clear: { id: 'Hapus password', en: 'Clear password' },
  obs_password_cleared: { id: 'Password akan dihapus saat disimpan', en: 'The password is removed when you save' },
  obs_test: { id: 'Tes koneksi', en: 'Test connection' },
  obs_state: { id: 'Status', en: 'Status' },
  obs_idle: { id: 'OBS belum dipakai', en: 'OBS not in use' },
  obs_not_set_up: {
    id: 'OBS belum diatur: isi alamat dan password-nya, lalu Tes koneksi dan Simpan.',
    en: 'No OBS set up yet: enter its address and password, then Test connection and Save.',
  },
  obs_connecting: { id: 'Menghubungkan ke OBS…', en: 'Connecting to OBS…' },
  obs_connected: { id: 'Terhubung ke OBS', en: 'Connected to OBS' },
  obs_reconnecting: { id: 'Mencoba menghubungkan lagi ke OBS…', en: 'Connecting to OBS again…' },
  obs_reconnected: { id: 'Terhubung lagi ke OBS', en: 'Connected to OBS again' },
  obs_retry_in: { id: 'Mencoba lagi dalam', en: 'Trying again in' },
  obs_retry_seconds: { id: 'detik…', en: 's…' },
  obs_unreachable: {
    id: 'OBS tidak terjangkau: pastikan OBS terbuka dan WebSocket Server aktif di alamat ini.',
    en: 'OBS is not reachable: make sure OBS is open and its WebSocket server is on at this address.',
  },
  obs_wrong_password: { id: 'Password OBS salah (atau kosong).', en: 'Wrong (or missing) OBS password.' },
  obs_refused: { id: 'OBS menolak koneksi: protokol tidak didukung (perlu obs-websocket 5).', en: 'OBS refused the connection: protocol not supported (obs-websocket 5 needed).' },
  obs_bad_address: { id: 'Alamat harus diawali ws:// atau wss://', en: 'The address must start with ws:// or wss://' },
  obs_scene_action: { id: 'OBS: ganti scene', en: 'OBS: switch scene' },
  obs_source_action: { id: 'OBS: tampilkan/sembunyikan source', en: 'OBS: show/hide a source' },
  obs_scene: { id: 'Scene', en: 'Scene' },
  obs_source: { id: 'Source', en: 'Source' },
  obs_show: { id: 'Tampilkan', en: 'Show' },
  obs_hide: { id: 'Sembunyikan', en: 'Hide' },
  obs_visibility: { id: 'Tampil / sembunyi', en: 'Show / hide' },
  obs_toggle_back: { id: 'Kembalikan setelah durasi', en: 'Set back after the duration' },
  obs_not_listed: { id: '(tidak ada di OBS)', en: '(not in OBS)' },
  obs_skipped: { id: 'OBS belum terhubung, aksi dilewati', en: 'OBS not connected, action skipped' },
  obs_incomplete: { id: 'Aturan OBS belum lengkap (scene/source kosong)', en: 'OBS rule incomplete (scene/source empty)' },
  // Game settings, gift pickers and test events
  game_left_country: { id: 'Negara tim kiri', en: 'Left team country' },
  game_right_country: { id: 'Negara tim kanan', en: 'Right team country' },
  country_code: { id: 'Kode', en: 'Code' },
  country_name: { id: 'Nama negara', en: 'Country name' },
  game_left_beam: { id: 'Warna beam tim kiri', en: 'Left team beam colour' },
  game_left_accent: { id: 'Warna aksen tim kiri', en: 'Left team accent colour' },
  game_right_beam: { id: 'Warna beam tim kanan', en: 'Right team beam colour' },
  game_right_accent: { id: 'Warna aksen tim kanan', en: 'Right team accent colour' },
  game_gift_rules: { id: 'Aturan gift', en: 'Gift rules' },
  game_rule_side: { id: 'Tim', en: 'Team' },
  game_side_left: { id: 'Kiri', en: 'Left' },
  game_side_right: { id: 'Kanan', en: 'Right' },
  game_rule_gift: { id: 'Gift', en: 'Gift' },
  game_rule_per_coin: { id: '% per koin', en: '% per coin' },
  game_rule_fixed: { id: '% tetap', en: 'Fixed %' },
  game_rule_max: { id: 'Maks. % (0 = bebas)', en: 'Max % (0 = none)' },
  game_add_rule: { id: 'Tambah aturan', en: 'Add rule' },
  game_win_sound: { id: 'Suara saat menang', en: 'Sound on a win' },
  game_win_volume: { id: 'Volume suara menang (0–1)', en: 'Win sound volume (0–1)' },
  game_confetti: { id: 'Confetti saat menang', en: 'Confetti on a win' },
  game_control: { id: 'Kontrol skor manual', en: 'Manual score control' },
  game_apply: { id: 'Terapkan ke game', en: 'Apply to the game' },
  game_amount: { id: 'Jumlah power', en: 'Power amount' },
  game_add_power: { id: 'Tambah power', en: 'Add power' },
  game_phase: { id: 'Fase', en: 'Phase' },
  gift_pick: { id: 'Pilih atau ketik nama gift', en: 'Pick or type a gift name' },
  test_event_type: { id: 'Jenis event uji', en: 'Test event type' },
  test_type_default: { id: 'Bawaan overlay', en: "The overlay's own" },
  test_like_count: { id: 'Jumlah like', en: 'Like count' },
  test_gift_count: { id: 'Jumlah gift', en: 'Gift count' },
  // Desktop shell
  sr_clear_confirm: { id: 'Bersihkan semua song request?', en: 'Clear all song requests?' },
  // Overlay reach: the list's further overlays, the gift stage, joins, candidates, installation
  ov_gift_stage: { id: 'Gift stage', en: 'Gift stage' },
  test_gifter_stage: { id: 'Uji gifter di stage', en: 'Test a gifter on the stage' },
  stage_backdrop: { id: 'Tampilkan latar panggung', en: 'Show the stage backdrop' },
  stage_joins: { id: 'Sambut penonton yang bergabung', en: 'Greet viewers who join' },
  ov_song_request: { id: 'Playlist Request', en: 'Song-request list' },
  ov_youtube_player: { id: 'YouTube player', en: 'YouTube player' },
  ov_youtube_playlist: { id: 'Antrian YouTube', en: 'YouTube queue' },
  ov_youtube_list: { id: 'Antrian YouTube (daftar)', en: 'YouTube queue (list)' },
  ov_dock: { id: 'Dock Control (custom dock OBS)', en: 'Dock Control (OBS custom dock)' },
  overlay_address: { id: 'Alamat overlay', en: 'Overlay address' },
  feed_joined: { id: 'bergabung ke live', en: 'joined the live' },
  sr_title: { id: 'Judul', en: 'Title' },
  sr_artist: { id: 'Artis', en: 'Artist' },
  sr_cancel: { id: 'Batal', en: 'Cancel' },
  about_title: { id: 'Tentang instalasi', en: 'About this installation' },
  about_storage: { id: 'Penyimpanan data', en: 'Data storage' },
  about_storage_kv: { id: 'SQLite terenkripsi (key-value)', en: 'Encrypted SQLite (key-value)' },
  about_client: { id: 'ID instalasi', en: 'Installation id' },
  about_cloud: { id: 'Layanan cloud', en: 'Cloud service' },
  about_saved: { id: 'Dashboard tersimpan', en: 'Saved dashboard' },
  about_remote: { id: 'Konfigurasi remote', en: 'Remote configuration' },
  about_none: { id: 'belum ada', en: 'none yet' },
  about_checked: { id: 'diperiksa', en: 'checked' },
  about_unavailable: { id: 'Status instalasi tidak bisa dibaca.', en: 'The installation status cannot be read.' },
  choose_file: { id: 'Pilih file', en: 'Choose a file' },
  // What failed, said before the raw text of the system or a library that tells why.
  failed_load: { id: 'Gagal memuat', en: 'Loading failed' },
  failed_upload: { id: 'Gagal mengunggah file', en: 'Uploading the file failed' },
  failed_test_event: { id: 'Gagal mengirim event uji', en: 'Sending the test event failed' },
  test_event_not_stored: { id: 'Event uji tidak tersimpan', en: 'The test event is not stored' },
  failed_tiktok: { id: 'Gagal menghubungkan ke TikTok', en: 'Connecting to TikTok failed' },
  failed_tiktok_ended: { id: 'Koneksi TikTok berakhir', en: 'The TikTok connection ended' },
  failed_game: { id: 'Perintah game gagal', en: 'The game command failed' },
  failed_dock: { id: 'Perintah Dock gagal', en: 'The Dock command failed' },
  failed_feed: { id: 'Feed Dock gagal dibaca', en: 'The Dock could not read the feed' },
  failed_youtube: { id: 'Perintah YouTube gagal', en: 'The YouTube command failed' },
  failed_song_request: { id: 'Perintah Playlist Request gagal', en: 'The song-request command failed' },
  failed_named_config: { id: 'Konfigurasi bernama gagal', en: 'The named configuration failed' },
  failed_rule: { id: 'Aturan gagal', en: 'The rule failed' },
  failed_player: { id: 'Lagu tidak bisa diputar', en: 'The song could not be played' },
  yes: { id: 'Ya', en: 'Yes' },
  no: { id: 'Tidak', en: 'No' },
  // Pages that wait, and what a test event's answer says (kept together, apart from the other texts).
  busy_test_event: { id: 'Mengirim event uji…', en: 'Sending the test event…' },
  busy_clear: { id: 'Membersihkan event…', en: 'Clearing the events…' },
  busy_game: { id: 'Mengirim ke game…', en: 'Sending to the game…' },
  // The program's reasons that a test event is not stored, by their codes, in the page's own words.
  test_event_store_timeout: {
    id: 'Event uji sudah dikirim ke overlay, tetapi belum tersimpan di database setelah 5 detik.',
    en: 'The test event reached the overlays but is not stored in the database after 5 seconds.',
  },
  test_event_refused: {
    id: 'Event uji sudah dikirim ke overlay, tetapi tidak tersimpan di database.',
    en: 'The test event reached the overlays but is not stored in the database.',
  },
  test_event_file_moved: {
    id: 'Event uji sudah dikirim ke overlay, tetapi tidak tersimpan: file database dihapus atau diganti saat aplikasi berjalan. Mulai ulang aplikasi agar event tersimpan lagi.',
    en: 'The test event reached the overlays but is not stored: the database file was removed or replaced while the app ran. Restart the app to store events again.',
  },
  test_event_busy: { id: 'Terlalu banyak event uji sekaligus; coba lagi sebentar lagi.', en: 'Too many test events at once; try again shortly.' },
  // The gift battle's phases, as its manual control names them.
  game_phase_idle: { id: 'menunggu', en: 'waiting' },
  game_phase_countdown: { id: 'hitung mundur', en: 'countdown' },
  game_phase_battle: { id: 'bertarung', en: 'battle' },
  game_phase_winner: { id: 'pemenang', en: 'winner' },
} as const satisfies Record<string, Record<Lang, string>>;

export type TextKey = keyof typeof TEXTS;

const STORAGE_KEY = 'vanto.lang';
let current: Lang = read_stored_lang();
const listeners = new Set<(lang: Lang) => void>();

function read_stored_lang(): Lang {
  try {
    const stored = typeof localStorage !== 'undefined' ? localStorage.getItem(STORAGE_KEY) : null;
    return stored === 'en' ? 'en' : 'id';
  } catch {
    return 'id';
  }
}

export function get_lang(): Lang {
  return current;
}

/** Where the language choice is kept in the program's preferences. */
export const LANG_PREFERENCE = { namespace: 'ui', key: 'language' } as const;

function apply_lang(lang: Lang): void {
  current = lang;
  try {
    localStorage.setItem(STORAGE_KEY, lang);
  } catch {
    // A page without storage still switches for this visit.
  }
  if (typeof document !== 'undefined') document.documentElement.lang = lang;
  for (const listener of listeners) listener(lang);
}

// A read of the stored choice that began before this page's own choice, or while that choice
// is still being written, answers with the older value and must not undo the choice. Writes go
// out one at a time, the newest choice last: two writes on their way together may be applied
// in either order and leave the older choice stored. A choice whose write failed (a busy
// program) is written again at the next look instead of being replaced by the older stored value.
let local_choices = 0;
let writing = false;
let unsaved: Lang | null = null;

function save_choice(): void {
  if (writing || unsaved === null) return;
  const lang = unsaved;
  writing = true;
  write_preference(LANG_PREFERENCE.namespace, LANG_PREFERENCE.key, lang).then(
    () => {
      writing = false;
      if (unsaved === lang) unsaved = null;
      // A choice made while this one was on its way goes out now.
      save_choice();
    },
    () => {
      writing = false;
    },
  );
}

export function set_lang(lang: Lang): void {
  apply_lang(lang);
  local_choices += 1;
  unsaved = lang;
  save_choice();
}

/** Takes the stored choice when there is one; answers whether the language changed. */
export async function load_lang_preference(): Promise<boolean> {
  if (writing) return false;
  if (unsaved !== null) {
    save_choice();
    return false;
  }
  const choices_before = local_choices;
  let stored: unknown;
  try {
    stored = await read_preference(LANG_PREFERENCE.namespace, LANG_PREFERENCE.key);
  } catch {
    return false;
  }
  if (choices_before !== local_choices || writing || unsaved !== null) return false;
  if ((stored !== 'id' && stored !== 'en') || stored === current) return false;
  apply_lang(stored);
  return true;
}

/** How long a page waits for the stored choice before it first draws. */
export const FIRST_PAINT_LIMIT_MS = 1500;

/**
 * Takes the stored choice before a page first draws, so that it opens whole in that language
 * (its own copy may be missing or older: the dock and "main" keep separate storage). A program
 * that does not answer in time leaves the copy, and the page follows once the answer comes.
 */
export function load_lang_before_paint(limit_ms = FIRST_PAINT_LIMIT_MS): Promise<void> {
  const answered = load_lang_preference().then(
    () => {},
    () => {},
  );
  return Promise.race([answered, new Promise<void>((resolve) => setTimeout(resolve, limit_ms))]);
}

let following = false;

/**
 * Reads the stored choice at a short cadence, so that a choice made in another page (another
 * origin, whose storage and messages do not reach this one) shows here within a second, whether
 * or not this page has the focus; a hidden page looks again as soon as it is shown.
 */
export function follow_lang_preference(): void {
  if (following || typeof document === 'undefined') return;
  following = true;
  const poller = start_poller(async () => {
    await load_lang_preference();
  }, () => CADENCE.language);
  window.addEventListener('focus', () => poller.now());
}

export function on_lang_change(listener: (lang: Lang) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function translate(key: TextKey, lang: Lang = current): string {
  return TEXTS[key][lang];
}

const EVENT_LABELS: Readonly<Record<string, TextKey>> = {
  message: 'ev_message',
  gift: 'ev_gift',
  like: 'ev_like',
  follow: 'ev_follow',
  share: 'ev_share',
  absent: 'ev_absent',
  superFan: 'ev_superfan',
  join: 'ev_join',
};

/** A live event's type as a list shows it to the streamer; the list's values stay the type's own name. */
export function event_label(type: string, lang: Lang = current): string {
  const key = EVENT_LABELS[type];
  return key ? translate(key, lang) : type;
}

/** The text of a failure as the system or a library gave it, without anything of ours. */
export function raw_error_text(error: unknown): string {
  if (error instanceof Error) return error.message.trim();
  return typeof error === 'string' ? error.trim() : '';
}

/**
 * A failure as the pages show it: the program's own sentence, in the chosen language, saying
 * what failed, then the raw text of the system or library ("database is locked") that tells why.
 */
export function failure_text(what: TextKey, error: unknown, lang: Lang = current): string {
  const raw = raw_error_text(error);
  // A text of this table (a refusal the page or the program worded) already says what failed; it
  // is shown in the chosen language, whichever language it arrived in.
  const own = OWN_TEXTS.get(raw);
  if (own) return translate(own, lang);
  const reason = DOCUMENT_REFUSALS.get(raw) ?? CONNECT_REASONS.get(raw) ?? KNOWN_REASONS.find(([words]) => words.test(raw))?.[1];
  if (reason) return `${translate(what, lang)}: ${translate(reason, lang)}`;
  return raw ? `${translate(what, lang)}: ${raw}` : `${translate(what, lang)}.`;
}

/** Whether a failure's reason is the database's (held by another program, full, damaged). */
export function database_failure(error: unknown): boolean {
  const raw = raw_error_text(error);
  return raw !== '' && KNOWN_REASONS.some(([words]) => words.test(raw));
}

/**
 * The program's codes for a dashboard document it refused to make larger than its reads take
 * (`413 document-too-large`) or cannot read as stored, and the page's words for each.
 */
const DOCUMENT_REFUSALS: ReadonlyMap<string, TextKey> = new Map([
  ['document-too-large', 'document_too_large'],
  ['stored-document-unreadable', 'stored_document_unreadable'],
]);

/** The program's codes for why a connect failed, which the page words itself: the program's log keeps the library's line. */
const CONNECT_REASONS: ReadonlyMap<string, TextKey> = new Map([['tiktok-timeout', 'tiktok_timeout']]);

/** Whether the program answered with its refusal of the document itself: it was reached, and why it refused is the whole story. */
export function document_refusal(error: unknown): boolean {
  return DOCUMENT_REFUSALS.has(raw_error_text(error));
}

/**
 * SQLite's English reasons that reach the pages in a failure's text, and the program's words
 * for each: the streamer reads why in the chosen language, wherever the failure shows.
 */
const KNOWN_REASONS: ReadonlyArray<readonly [RegExp, TextKey]> = [
  [/database (table )?is locked|database is busy/i, 'db_locked'],
  [/database or disk is full/i, 'db_full'],
  [/disk I\/O error/i, 'db_io'],
  [/readonly database/i, 'db_read_only'],
  [/disk image is malformed|file is not a database/i, 'db_damaged'],
  [/unable to open database file/i, 'db_unopened'],
];

/**
 * A connect refused for its name, told once in the chosen language: the program's own text
 * where that is the language, else the page's sentence saying the same. Any other refusal reads
 * as a failed connect.
 */
export function connect_refusal_text(error: string, lang: Lang = current): string {
  const text = error.trim();
  const key = (['username_required', 'username_invalid'] as const).find((each) => TEXTS[each].id === text);
  return key ? translate(key, lang) : failure_text('failed_tiktok', text, lang);
}

const OWN_TEXTS: ReadonlyMap<string, TextKey> = new Map(
  (Object.entries(TEXTS) as [TextKey, Record<Lang, string>][]).flatMap(([key, texts]) => LANGS.map((each) => [texts[each], key] as [string, TextKey])),
);
