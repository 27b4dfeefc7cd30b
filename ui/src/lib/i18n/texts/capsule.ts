import type { Rows } from '../types';

export default {
  'capsule.listening': {
    zh: '正在聆听…',
    en: 'Listening…',
    ja: '聞き取り中…',
    ko: '듣고 있어요…',
    es: 'Escuchando…',
  },
  'capsule.recording': {
    zh: '录音中',
    en: 'Recording',
    ja: '録音中',
    ko: '녹음 중',
    es: 'Grabando',
  },
  'capsule.recordingLong': {
    zh: '长段录音中…',
    en: 'Recording a long take…',
    ja: '長めに録音中…',
    ko: '길게 녹음하는 중…',
    es: 'Grabando un texto largo…',
  },
  'capsule.transcribing': {
    zh: '转写中…',
    en: 'Transcribing…',
    ja: '文字起こし中…',
    ko: '받아쓰는 중…',
    es: 'Transcribiendo…',
  },
  'capsule.organizing': {
    zh: '整理中…',
    en: 'Organizing…',
    ja: '整理中…',
    ko: '정리하는 중…',
    es: 'Organizando…',
  },
  'capsule.helpMeDoRunning': {
    zh: '助手处理中…',
    en: 'Assistant is working…',
    ja: 'アシスタントが処理中…',
    ko: '어시스턴트가 처리하는 중…',
    es: 'El asistente está trabajando…',
  },
  'capsule.slowNetworkOnly': {
    zh: '网络较慢',
    en: 'Slow network',
    ja: 'ネットワークが遅くなっています',
    ko: '네트워크가 느려요',
    es: 'Red lenta',
  },
  'capsule.done': {
    zh: '完成',
    en: 'Done',
    ja: '完了',
    ko: '완료',
    es: 'Listo',
  },
  'capsule.transforming': {
    zh: '改写中…',
    en: 'Rewriting…',
    ja: '書き換え中…',
    ko: '다시 쓰는 중…',
    es: 'Reescribiendo…',
  },
  'capsule.converting': {
    zh: '翻译中…',
    en: 'Translating…',
    ja: '翻訳中…',
    ko: '번역하는 중…',
    es: 'Traduciendo…',
  },
  // The notice of ERR_STO_001: history saves are queued until the disk or database recovers.
  'capsule.notice.historySaveDeferred': {
    zh: '历史记录暂时无法保存，将在恢复后自动补存',
    en: "History can't be saved right now; it will be saved once storage recovers.",
    ja: '履歴を今は保存できません。保存先が回復したら自動で保存します。',
    ko: '지금은 기록을 저장할 수 없어요. 저장 공간이 회복되면 자동으로 저장할게요.',
    es: 'Ahora no se puede guardar el historial; se guardará cuando el almacenamiento se recupere.',
  },
} satisfies Rows;
