// A file choice drawn as the page's own button in the chosen language: the browser's own label
// of a file input ("Choose File / no file chosen") follows the system's language, not the page's.
import { useRef } from 'preact/hooks';
import { use_text } from './i18n-hook';

export function FileButton({ accept, disabled, on_file }: { accept: string; disabled?: boolean; on_file: (file: File | undefined) => unknown }) {
  const { t } = use_text();
  const input = useRef<HTMLInputElement>(null);
  return (
    <span class="file-button">
      <input
        ref={input}
        type="file"
        hidden
        accept={accept}
        disabled={disabled}
        onChange={(event) => {
          const field = event.currentTarget as HTMLInputElement;
          // Emptied once handled, so that the same file chosen again is a new choice.
          void Promise.resolve(on_file(field.files?.[0])).finally(() => (field.value = ''));
        }}
      />
      <button type="button" class="button small secondary" disabled={disabled} onClick={() => input.current?.click()}>
        {t('choose_file')}
      </button>
    </span>
  );
}
