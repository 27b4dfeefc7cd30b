import type { Rows } from '../types';

export default {
  'main.toast.hotkeyConflict': {
    zh: '保存失败：说话键与问问助手键的主键不能相同（{key}）',
    en: 'Save failed: Speak key and Ask Assistant key cannot have the same primary key ({key})',
    ja: '保存できませんでした：「話す」と「アシスタントに質問」のメインキーを同じにすることはできません（{key}）',
    ko: '저장하지 못했어요: 말하기 키와 어시스턴트에게 묻기 키의 메인 키는 같을 수 없어요({key})',
    es: 'No se pudo guardar: la tecla principal de Hablar y la de Preguntar al asistente no pueden ser la misma ({key})',
  },
  'main.toast.prefSaveFailed': {
    zh: '偏好保存失败: {err}',
    en: 'Failed to save preference: {err}',
    ja: '設定を保存できませんでした: {err}',
    ko: '환경설정을 저장하지 못했어요: {err}',
    es: 'No se pudo guardar la preferencia: {err}',
  },
  'main.toast.micSet': {
    zh: '麦克风设置已保存',
    en: 'Microphone setting saved',
    ja: 'マイクの設定を保存しました',
    ko: '마이크 설정을 저장했어요',
    es: 'Micrófono guardado',
  },
  'main.toast.modelKeySoon': {
    zh: '自定义 API Key 即将开放，敬请期待',
    en: 'Custom API keys are coming soon',
    ja: '独自の API Key の設定はまもなく対応予定です',
    ko: '직접 API Key를 설정하는 기능은 곧 제공될 예정이에요',
    es: 'Pronto podrás usar tu propia API Key',
  },
  'main.toast.micListLoadFailed': {
    zh: '获取设备列表失败: {err}',
    en: 'Failed to load device list: {err}',
    ja: 'デバイス一覧を取得できませんでした: {err}',
    ko: '기기 목록을 불러오지 못했어요: {err}',
    es: 'No se pudo cargar la lista de dispositivos: {err}',
  },
  'main.toast.deleteFailed': {
    zh: '删除失败: {err}',
    en: 'Delete failed: {err}',
    ja: '削除できませんでした: {err}',
    ko: '삭제하지 못했어요: {err}',
    es: 'No se pudo eliminar: {err}',
  },
  'main.toast.copyFailed': {
    zh: '复制失败: {err}',
    en: 'Copy failed: {err}',
    ja: 'コピーできませんでした: {err}',
    ko: '복사하지 못했어요: {err}',
    es: 'No se pudo copiar: {err}',
  },
  'main.toast.viewFailed': {
    zh: '查看失败: {err}',
    en: 'View failed: {err}',
    ja: '表示できませんでした: {err}',
    ko: '내용을 볼 수 없어요: {err}',
    es: 'No se pudo mostrar: {err}',
  },
  'main.toast.clearAllFailed': {
    zh: '清空失败: {err}',
    en: 'Clear all failed: {err}',
    ja: 'すべて削除できませんでした: {err}',
    ko: '모두 지우지 못했어요: {err}',
    es: 'No se pudo borrar todo: {err}',
  },
} satisfies Rows;
