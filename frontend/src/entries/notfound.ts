// The not-found page, kept free of framework code.
import '../styles/plain.css';

const root = document.getElementById('app')!;
root.className = 'plain-card';
const code = document.createElement('h1');
code.textContent = '404';
const text = document.createElement('p');
text.textContent = 'This page could not be found. · Halaman tidak ditemukan.';
const link = document.createElement('a');
link.href = '/tiktok';
link.textContent = 'Konektor';
root.append(code, text, link);
