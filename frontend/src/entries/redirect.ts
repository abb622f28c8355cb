// The index, login, register and forgot-password pages only send the visitor to the Konektor page.
window.location.replace('/tiktok');
