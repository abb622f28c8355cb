// The front end's splash page: logo, status line, a moving bar and the product name. Its markup
// is in the page (scripts/page-table.mjs), so that it paints with its first frame; the script
// only brings the style sheet, which the build links from the page's head.
import '../styles/splash.css';
