<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja">
<context>
    <name>EngineTexts</name>
    <message>
        <source>Unable to successfully upgrade</source>
        <translation>アップデートできませんでした</translation>
    </message>
    <message>
        <source>Unable to go back</source>
        <translation>以前のバージョンに戻せません</translation>
    </message>
    <message>
        <source>%1 launcher</source>
        <translation>%1 ランチャー</translation>
    </message>
    <message>
        <source>%1 notification</source>
        <translation>%1 のお知らせ</translation>
    </message>
    <message>
        <source>Update is available for you. Do you want to download new %1?</source>
        <translation>アップデートがあります。新しい %1 をダウンロードしますか？</translation>
    </message>
    <message>
        <source>Version %1 was withdrawn by its publisher. Do you want to go back to version %2?</source>
        <translation>バージョン %1 は発行元により取り下げられました。バージョン %2 に戻しますか？</translation>
    </message>
    <message>
        <source>Version %1 on the channel %2 is older than the installed one. Do you want to go back to it?</source>
        <translation>チャンネル %2 のバージョン %1 はインストール済みのものより古いバージョンです。このバージョンに戻しますか？</translation>
    </message>
    <message>
        <source>Failed to get version information</source>
        <translation>バージョン情報を取得できませんでした</translation>
    </message>
    <message>
        <source>Could not load one of the files</source>
        <translation>ファイルの一つを読み込めませんでした</translation>
    </message>
    <message>
        <source>The launcher cannot write to its folder %1</source>
        <translation>ランチャーは自分のフォルダー %1 に書き込めません</translation>
    </message>
    <message>
        <source>The launcher needs a folder of its own that you can write. Move it into such a folder, for example one under your home folder, and start it from there.</source>
        <translation>ランチャーには、書き込みのできる専用のフォルダーが必要です。ホームフォルダーの下のフォルダーなど、そのようなフォルダーに移動して、そこから起動してください。</translation>
    </message>
    <message>
        <source>another launcher is updating this folder</source>
        <translation>別のランチャーがこのフォルダーを更新しています</translation>
    </message>
    <message>
        <source>There is no previous version to go back to</source>
        <translation>戻せる以前のバージョンがありません</translation>
    </message>
    <message>
        <source>Going back failed</source>
        <translation>以前のバージョンに戻せませんでした</translation>
    </message>
    <message>
        <source>Going back failed: %1</source>
        <translation>以前のバージョンに戻せませんでした: %1</translation>
    </message>
    <message>
        <source>The launcher cannot tell which folder it is in: the folder&apos;s name is not valid text (%1). Move it into a folder with a plain name and start it from there.</source>
        <translation>ランチャーは自分がどのフォルダーにあるか判断できません。フォルダー名が有効なテキストではありません (%1)。単純な名前のフォルダーに移動して、そこから起動してください。</translation>
    </message>
    <message>
        <source>Installed version: %1</source>
        <translation>インストール済みのバージョン: %1</translation>
    </message>
    <message>
        <source>New version: %1</source>
        <translation>新しいバージョン: %1</translation>
    </message>
    <message>
        <source>New version: %1 (older)</source>
        <translation>新しいバージョン: %1 (古いバージョン)</translation>
    </message>
    <message>
        <source>Channel: %1</source>
        <translation>チャンネル: %1</translation>
    </message>
    <message>
        <source>Download size: %1</source>
        <translation>ダウンロードサイズ: %1</translation>
    </message>
    <message>
        <source>Server: %1</source>
        <translation>サーバー: %1</translation>
    </message>
    <message>
        <source>Log file: %1</source>
        <translation>ログファイル: %1</translation>
    </message>
    <message>
        <source>Error on connect: connection refused</source>
        <translation>接続エラー: 接続が拒否されました</translation>
    </message>
    <message>
        <source>No answer came from the server for %1 s</source>
        <translation>サーバーから %1 秒間応答がありませんでした</translation>
    </message>
    <message>
        <source>The server answered %1 for %2</source>
        <translation>サーバーは %2 に対して %1 を返しました</translation>
    </message>
    <message>
        <source>Disconnect from server without any data was occured</source>
        <translation>データを受信しないままサーバーとの接続が切れました</translation>
    </message>
    <message>
        <source>An error occurred during the execution of the version information request: %1</source>
        <translation>バージョン情報の要求中にエラーが発生しました: %1</translation>
    </message>
    <message>
        <source>An error occurred during the execution of the file request: %1</source>
        <translation>ファイルの要求中にエラーが発生しました: %1</translation>
    </message>
    <message>
        <source>An error occurred during parsing version information: %1</source>
        <translation>バージョン情報の解析中にエラーが発生しました: %1</translation>
    </message>
    <message>
        <source>The transfer of %1 broke off after %2 of %3 bytes</source>
        <translation>%1 の転送が %3 バイト中 %2 バイトで途切れました</translation>
    </message>
    <message>
        <source>The transfer of %1 broke off</source>
        <translation>%1 の転送が途切れました</translation>
    </message>
</context>
<context>
    <name>ProgressText</name>
    <message>
        <source>%1 s left</source>
        <translation>残り %1 秒</translation>
    </message>
    <message>
        <source>%1 min left</source>
        <translation>残り %1 分</translation>
    </message>
    <message>
        <source>%1 h %2 min left</source>
        <translation>残り %1 時間 %2 分</translation>
    </message>
    <message>
        <source>%1 bytes</source>
        <translation>%1 バイト</translation>
    </message>
    <message>
        <source>%1 KB</source>
        <translation>%1 KB</translation>
    </message>
    <message>
        <source>%1 MB</source>
        <translation>%1 MB</translation>
    </message>
    <message>
        <source>%1 GB</source>
        <translation>%1 GB</translation>
    </message>
    <message>
        <source>File %1 of %2</source>
        <translation>ファイル %1 / %2</translation>
    </message>
    <message>
        <source>%1: %2 of %3</source>
        <translation>%1: %2 / %3</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>%1/s</source>
        <translation>%1/秒</translation>
    </message>
</context>
<context>
    <name>TMainForm</name>
    <message>
        <source>Information is not available</source>
        <translation>情報がありません</translation>
    </message>
    <message>
        <source>%1 launcher</source>
        <translation>%1 ランチャー</translation>
    </message>
    <message>
        <source>Keeps %1 up to date and starts it</source>
        <translation>%1 を最新の状態に保ち、起動します</translation>
    </message>
    <message>
        <source>Installed version</source>
        <translation>インストール済みのバージョン</translation>
    </message>
    <message>
        <source>Latest version</source>
        <translation>最新バージョン</translation>
    </message>
    <message>
        <source>Release date</source>
        <translation>リリース日</translation>
    </message>
    <message>
        <source>What&apos;s new</source>
        <translation>新機能</translation>
    </message>
    <message>
        <source>What the latest version brings</source>
        <translation>最新バージョンの内容</translation>
    </message>
    <message>
        <source>Files</source>
        <translation>ファイル</translation>
    </message>
    <message>
        <source>The files of the update that have arrived</source>
        <translation>アップデートのうち届いたファイル</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>ダウンロード</translation>
    </message>
    <message>
        <source>The file under way: what has arrived of it</source>
        <translation>転送中のファイル: 届いた量</translation>
    </message>
    <message>
        <source>Activity log</source>
        <translation>アクティビティログ</translation>
    </message>
    <message>
        <source>Every step of this run</source>
        <translation>この実行のすべての手順</translation>
    </message>
    <message>
        <source>Versions</source>
        <translation>バージョン</translation>
    </message>
    <message>
        <source>The installed version, the latest one and its date</source>
        <translation>インストール済みのバージョン、最新バージョンとその日付</translation>
    </message>
    <message>
        <source>%1 by %2</source>
        <translation>%1 - %2</translation>
    </message>
    <message>
        <source>Not known yet</source>
        <translation>まだ分かりません</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>エラー</translation>
    </message>
    <message>
        <source>Go back to version %1</source>
        <translation>バージョン %1 に戻す</translation>
    </message>
    <message>
        <source>%1 notification</source>
        <translation>%1 のお知らせ</translation>
    </message>
    <message>
        <source>Go back to version %1? The installed version %2 will not be offered again.</source>
        <translation>バージョン %1 に戻しますか？インストール済みのバージョン %2 は今後提供されません。</translation>
    </message>
    <message>
        <source>Failed to start quillmoth (%1)...</source>
        <translation>quillmoth を起動できませんでした (%1)...</translation>
    </message>
    <message>
        <source>Installed version: Not installed</source>
        <translation>インストール済みのバージョン: なし</translation>
    </message>
    <message>
        <source>Installed version: %1</source>
        <translation>インストール済みのバージョン: %1</translation>
    </message>
    <message>
        <source>Latest version available: %1</source>
        <translation>入手可能な最新バージョン: %1</translation>
    </message>
    <message>
        <source>Latest version available: %1 (%2 channel)</source>
        <translation>入手可能な最新バージョン: %1 (%2 チャンネル)</translation>
    </message>
    <message>
        <source>Release date: %1</source>
        <translation>リリース日: %1</translation>
    </message>
</context>
</TS>
