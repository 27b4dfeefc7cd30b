import type { Rows } from '../types';

export default {
  'update.checking': {
    zh: '正在检查更新…',
    en: 'Checking for updates…',
    ja: 'アップデートを確認しています…',
    ko: '업데이트를 확인하는 중…',
    es: 'Buscando actualizaciones…',
  },
  'update.upToDate': {
    zh: '已是最新版本',
    en: "You're on the latest version",
    ja: '最新バージョンです',
    ko: '최신 버전이에요',
    es: 'Ya tienes la última versión',
  },
  'update.foundTitle': {
    zh: '发现新版本',
    en: 'Update available',
    ja: '新しいバージョンがあります',
    ko: '새 버전이 있어요',
    es: 'Hay una actualización',
  },
  'update.foundMessage': {
    zh: '发现新版本 {version}，更新后将自动重启，是否现在更新？',
    en: 'Version {version} is available. The app will restart after updating. Update now?',
    ja: '新しいバージョン {version} があります。更新後、アプリは自動で再起動します。今すぐ更新しますか？',
    ko: '{version} 버전이 나왔어요. 업데이트 후 앱이 자동으로 다시 시작돼요. 지금 업데이트할까요?',
    es: 'Ya está disponible la versión {version}. La app se reiniciará al actualizar. ¿Actualizar ahora?',
  },
  'update.confirmInstall': {
    zh: '立即更新',
    en: 'Update now',
    ja: '今すぐ更新',
    ko: '지금 업데이트',
    es: 'Actualizar ahora',
  },
  'update.later': {
    zh: '稍后',
    en: 'Later',
    ja: 'あとで',
    ko: '나중에',
    es: 'Más tarde',
  },
  'update.progressTitle': {
    zh: '正在更新',
    en: 'Updating',
    ja: '更新しています',
    ko: '업데이트 중',
    es: 'Actualizando',
  },
  'update.downloading': {
    zh: '正在下载更新…',
    en: 'Downloading update…',
    ja: 'アップデートをダウンロードしています…',
    ko: '업데이트를 내려받는 중…',
    es: 'Descargando la actualización…',
  },
  'update.installing': {
    zh: '正在安装，即将自动重启…',
    en: 'Installing — the app will restart automatically…',
    ja: 'インストールしています。まもなく自動で再起動します…',
    ko: '설치하는 중이에요. 곧 자동으로 다시 시작돼요…',
    es: 'Instalando; la app se reiniciará automáticamente…',
  },
  'update.failed': {
    zh: '检查更新失败，请稍后再试',
    en: 'Update check failed, please try again later',
    ja: 'アップデートを確認できませんでした。しばらくしてからもう一度お試しください',
    ko: '업데이트를 확인하지 못했어요. 잠시 후 다시 시도해 주세요',
    es: 'No se pudieron buscar actualizaciones. Inténtalo de nuevo más tarde',
  },
} satisfies Rows;
