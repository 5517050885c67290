; The installer's languages: the launcher's own. NSIS speaks the one of the system's display
; language when it is among them, else the first (English). Our own texts are LangStrings;
; the pages' texts come with NSIS. A publisher adds a language with its MUI_LANGUAGE line
; and a LangString of each text below.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "German"
!insertmacro MUI_LANGUAGE "French"
!insertmacro MUI_LANGUAGE "Spanish"
!insertmacro MUI_LANGUAGE "PortugueseBR"
!insertmacro MUI_LANGUAGE "Japanese"
!insertmacro MUI_LANGUAGE "SimpChinese"

; The finish page's box that starts the launcher.
LangString StartNow ${LANG_ENGLISH} "Start ${PRODUCT_NAME} now"
LangString StartNow ${LANG_GERMAN} "${PRODUCT_NAME} jetzt starten"
LangString StartNow ${LANG_FRENCH} "Lancer ${PRODUCT_NAME} maintenant"
LangString StartNow ${LANG_SPANISH} "Iniciar ${PRODUCT_NAME} ahora"
LangString StartNow ${LANG_PORTUGUESEBR} "Iniciar o ${PRODUCT_NAME} agora"
LangString StartNow ${LANG_JAPANESE} "今すぐ ${PRODUCT_NAME} を起動する"
LangString StartNow ${LANG_SIMPCHINESE} "立即启动 ${PRODUCT_NAME}"

; A program of the folder runs ($1 names it): nothing is installed or removed.
LangString Running ${LANG_ENGLISH} "${PRODUCT_NAME} is running ($1). Close it, then try again."
LangString Running ${LANG_GERMAN} "${PRODUCT_NAME} läuft ($1). Beenden Sie es und versuchen Sie es dann erneut."
LangString Running ${LANG_FRENCH} "${PRODUCT_NAME} est en cours d'exécution ($1). Fermez-le, puis réessayez."
LangString Running ${LANG_SPANISH} "${PRODUCT_NAME} se está ejecutando ($1). Ciérrelo y vuelva a intentarlo."
LangString Running ${LANG_PORTUGUESEBR} "O ${PRODUCT_NAME} está em execução ($1). Feche-o e tente novamente."
LangString Running ${LANG_JAPANESE} "${PRODUCT_NAME} が実行中です ($1)。終了してから、もう一度お試しください。"
LangString Running ${LANG_SIMPCHINESE} "${PRODUCT_NAME} 正在运行（$1）。请将其关闭，然后重试。"
